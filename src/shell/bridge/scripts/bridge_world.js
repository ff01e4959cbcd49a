// Injected at document start into the top frame of the embedded page, in the bridge's isolated
// world: the only world that can post to the back end. Forwards the page's calls and reports
// whether the pointer is over a drag region.
(() => {
  'use strict';
  // Only the embedded page's top frame may reach the back end; frames get nothing injected.
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handlers = window.webkit.messageHandlers;
  const call = handlers.launcherCall;
  const drag = handlers.launcherDrag;

  document.addEventListener('__launcher:call', (event) => {
    if (typeof event.detail === 'string') call.postMessage(event.detail);
  });

  // Window dragging. The nearest element that carries a mark decides:
  //   [data-drag-region] or .drag-region  -> pressing the primary button there moves the window;
  //   .no-drag, [data-drag-region="false"], or an interactive element (button, a[href], input,
  //   select, textarea, label, [contenteditable], [role=button])  -> never moves the window.
  // Unmarked elements do not move the window. The state is reported on pointer movement, so
  // the shell can decide as soon as the button goes down.
  const NO_DRAG = '.no-drag, [data-drag-region="false"], button, a[href], input, select, ' +
                  'textarea, label, [contenteditable]:not([contenteditable="false"]), ' +
                  '[role="button"]';
  const isDragRegion = (node) => {
    for (let el = node; el && el.nodeType === 1; el = el.parentElement) {
      if (el.matches(NO_DRAG)) return false;
      if (el.hasAttribute('data-drag-region') || el.classList.contains('drag-region')) return true;
    }
    return false;
  };
  let over = false;
  const report = (value) => {
    if (value !== over) {
      over = value;
      drag.postMessage(value);
    }
  };
  const track = (event) => report(isDragRegion(event.target));
  window.addEventListener('mousemove', track, { capture: true, passive: true });
  window.addEventListener('mouseover', track, { capture: true, passive: true });
  document.addEventListener('mouseleave', () => report(false), { capture: true, passive: true });
})();
