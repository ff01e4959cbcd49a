import { defineConfig } from "vite";

// The three outside links are deployment settings, given to the page build under the same
// names as the launcher's build settings.
const linkDefaults = {
  vote: ["LAUNCHER_VOTE_URL", "https://vortelund.example/vote"],
  discord: ["LAUNCHER_DISCORD_URL", "https://vortelund.example/discord"],
  donate: ["LAUNCHER_DONATE_URL", "https://vortelund.example/donate"],
};

function pageLinks() {
  const links = {};
  for (const [key, [variable, fallback]] of Object.entries(linkDefaults)) {
    const value = process.env[variable] || fallback;
    let url;
    try {
      url = new URL(value);
    } catch {
      url = null;
    }
    if (!url || url.protocol !== "https:") {
      throw new Error(`${variable} must be an absolute https URL, got "${value}"`);
    }
    links[key] = value;
  }
  return links;
}

// The page's font list names Windows fonts first. A Linux build passes its own list in
// LAUNCHER_PAGE_FONTS (the launcher's build gives "sans-serif", what Linux showed anyway), so
// the webview does not search the system for fonts it never has while the window opens.
const SPECIFIED_FONTS = 'font-family: "Segoe UI", Georgia, sans-serif;';

function platformFonts() {
  const fonts = process.env.LAUNCHER_PAGE_FONTS;
  return {
    name: "launcher-platform-fonts",
    transform(code, id) {
      if (!fonts || !id.endsWith("/src/style.css")) return null;
      if (!code.includes(SPECIFIED_FONTS)) {
        throw new Error(`style.css no longer holds ${SPECIFIED_FONTS}`);
      }
      return { code: code.replace(SPECIFIED_FONTS, `font-family: ${fonts};`), map: null };
    },
  };
}

export default defineConfig({
  plugins: [platformFonts()],
  define: { __LAUNCHER_LINKS__: JSON.stringify(pageLinks()) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.js"],
    restoreMocks: true,
  },
});
