// Outside pages of the three sidebar buttons, fixed when the page is built (vite.config.js).
/* global __LAUNCHER_LINKS__ */
export const links = __LAUNCHER_LINKS__;
