/*
 * Supplies the JavaScript that joins the embedded page to the shell, as two string constants meant
 * for different script worlds. A call starts at window.__launcher.invoke in the page's world,
 * crosses to the isolated world as a DOM event, and is posted from there to the native handler.
 * Answers and events reach the page script as __launcher:deliver events and are matched to a
 * promise or handler by number or name. The worlds share the document but not their JavaScript
 * objects, so messages cross as JSON text. Handler, event and field names must match on both
 * sides.
 */
#include "shell/gtk/injected_scripts.hpp"

namespace gtk_shell {

// Forwards string messages and reports whether the pointer is over a drag region. The search
// climbs from the element under the pointer and tests the no-drag list first at each step, so an
// element with both marks does not drag. For a span in a button inside a .drag-region, the span
// has no mark, the button matches the list, and the answer is false before the region is reached.
// Reports are sent on change alone, starting from false; the shell resets its flag to false when a
// page commits, and the two starting values must stay equal.
const char* const bridge_world_script = R"js((() => {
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
)js";

const char* const page_world_script = R"js((() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;

  // window.__launcher, the page's only way to the back end.
  //
  // invoke(name, args = {}) -> Promise
  //   Resolves with the call's success value, rejects with its failure value (a string). The
  //   back end sends JSON text that is parsed here, so object members keep their order. Every
  //   member of `args` whose value is a function is sent as {"__channel": N}; the events named
  //   "__channel:N" are delivered to that function with their parsed payload, all of them before
  //   the call's answer. The channel ends with the answer.
  //   Names: the ten commands, and "plugin:{component}|{operation}" for the shell's built-in
  //   operations, which the window's permission set may refuse with
  //   "Command {name} not allowed by ACL". Any other name: "Command {name} not found".
  //
  // listen(event, handler) -> Promise of an unlisten function
  //   Calls "plugin:event|listen" with {event} first, so the permission set governs it; rejects
  //   with that call's failure. The handler then receives {event, payload} (payload parsed from
  //   JSON) for every event of that name, in the order the back end emitted them. unlisten()
  //   stops delivery and calls "plugin:event|unlisten" with {event, eventId}, eventId being the
  //   listen call's answer.
  if (window.__launcher) return;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  // Call and channel numbers differ between page loads, so a late answer or message meant for
  // an earlier load finds no one.
  const fresh = () => Math.floor(Math.random() * 0x3fffffff) + 1;
  let nextId = fresh();
  let nextChannel = fresh();

  const send = (message) => {
    document.dispatchEvent(new CustomEvent('__launcher:call', { detail: JSON.stringify(message) }));
  };

  const invoke = (name, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    const own = [];
    let sent = args;
    if (args !== null && typeof args === 'object' && !Array.isArray(args)) {
      sent = {};
      for (const [key, value] of Object.entries(args)) {
        if (typeof value === 'function') {
          const channel = nextChannel++;
          channels.set(channel, value);
          own.push(channel);
          sent[key] = { __channel: channel };
        } else {
          sent[key] = value;
        }
      }
    }
    pending.set(id, { resolve, reject, own });
    try {
      send({ id, name: String(name), args: sent === undefined ? {} : sent });
    } catch (error) {
      pending.delete(id);
      own.forEach((channel) => channels.delete(channel));
      reject(String(error));
    }
  });

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen: handler must be a function';
    event = String(event);
    const eventId = await invoke('plugin:event|listen', { event });
    const entry = { handler };
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    let active = true;
    return () => {
      if (!active) return Promise.resolve(null);
      active = false;
      listeners.get(event)?.delete(entry);
      return invoke('plugin:event|unlisten', { event, eventId });
    };
  };

  const report = (error) => console.error('__launcher handler failed:', error);

  document.addEventListener('__launcher:deliver', (delivery) => {
    if (typeof delivery.detail !== 'string') return;
    const item = JSON.parse(delivery.detail);
    if (item.kind === 'answer') {
      const call = pending.get(item.id);
      if (!call) return;
      pending.delete(item.id);
      call.own.forEach((channel) => channels.delete(channel));
      (item.ok ? call.resolve : call.reject)(item.value);
    } else if (item.kind === 'event') {
      const name = item.event;
      if (name.startsWith('__channel:')) {
        const handler = channels.get(Number(name.slice('__channel:'.length)));
        if (handler) try { handler(item.payload); } catch (error) { report(error); }
        return;
      }
      for (const { handler } of [...(listeners.get(name) || [])]) {
        try { handler({ event: name, payload: item.payload }); } catch (error) { report(error); }
      }
    }
  });

  Object.defineProperty(window, '__launcher', {
    value: Object.freeze({ invoke, listen }),
    writable: false, configurable: false, enumerable: false,
  });
})();

(() => {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:') return;
  // The webview's media player does not load videos from the page's own scheme. A <video> (or
  // its <source>) naming an MP4 of this origin is therefore fetched here and played through
  // Media Source Extensions. The file must be a fragmented MP4 whose first frame shows at time
  // zero (no codec delay left without an edit list): playback, and each loop, start there.
  const fed = new WeakMap();

  const isOwnMp4 = (raw) => {
    if (!raw) return null;
    let url;
    try { url = new URL(raw, document.baseURI); } catch { return null; }
    if (url.protocol !== location.protocol || url.host !== location.host) return null;
    return url.pathname.toLowerCase().endsWith('.mp4') ? url.href : null;
  };

  // Takes the video's own-scheme MP4 away from the media player before it tries (and fails)
  // to load it, and gives its URL.
  const claim = (video) => {
    let url = isOwnMp4(video.getAttribute('src'));
    if (url) video.removeAttribute('src');
    for (const source of video.querySelectorAll('source[src]')) {
      const own = isOwnMp4(source.getAttribute('src'));
      if (!own) continue;
      if (!url && !video.hasAttribute('src')) url = own;
      source.removeAttribute('src');
    }
    return url;
  };

  const boxes = (bytes, start, end, visit) => {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (let at = start; at + 8 <= end;) {
      let size = view.getUint32(at);
      const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
      let header = 8;
      if (size === 1 && at + 16 <= end) {
        size = Number(view.getBigUint64(at + 8));
        header = 16;
      } else if (size === 0) {
        size = end - at;
      }
      if (size < header || at + size > end) return;
      if (visit(type, at + header, at + size) === false) return;
      at += size;
    }
  };

  // The codec string of the source buffer, and whether the file is fragmented, from the movie
  // header.
  const describe = (bytes) => {
    const hex = (n) => n.toString(16).padStart(2, '0');
    let video = null;
    let audio = false;
    let fragmented = false;
    const walk = (begin, end) => boxes(bytes, begin, end, (type, body, stop) => {
      if (type === 'mvex') fragmented = true;
      if (['trak', 'mdia', 'minf', 'stbl'].includes(type)) walk(body, stop);
      if (type === 'stsd') walk(body + 8, stop);
      if (type === 'avc1' || type === 'avc3') {
        boxes(bytes, body + 78, stop, (inner, config) => {
          if (inner !== 'avcC') return true;
          video = `${type}.${hex(bytes[config + 1])}${hex(bytes[config + 2])}${hex(bytes[config + 3])}`;
          return false;
        });
      }
      if (type === 'mp4a') audio = true;
      return true;
    });
    boxes(bytes, 0, bytes.length, (type, body, stop) => {
      if (type === 'moov') walk(body, stop);
      return type !== 'moov';
    });
    const codecs = [video || 'avc1.42E01E'];
    if (audio) codecs.push('mp4a.40.2');
    return { type: `video/mp4; codecs="${codecs.join(', ')}"`, fragmented };
  };

  const attach = (video, bytes, type) => {
    const source = new MediaSource();
    source.addEventListener('sourceopen', () => {
      const buffer = source.addSourceBuffer(type);
      buffer.addEventListener('updateend', () => {
        if (source.readyState === 'open') source.endOfStream();
      }, { once: true });
      buffer.appendBuffer(bytes);
    }, { once: true });
    video.src = URL.createObjectURL(source);
    if (video.autoplay) video.play().catch(() => {});
  };

  // `ticket` is the video's latest request; an older one that finishes late gives way.
  const feed = async (video, ticket) => {
    if (fed.get(video) !== ticket) return;
    try {
      const response = await fetch(ticket.url);
      if (!response.ok) throw new Error(`${ticket.url}: ${response.status}`);
      const bytes = new Uint8Array(await response.arrayBuffer());
      if (fed.get(video) !== ticket) return;
      const { type, fragmented } = describe(bytes);
      if (!fragmented) console.warn(`${ticket.url} is not a fragmented MP4; it may not play`);
      if (!window.MediaSource || !MediaSource.isTypeSupported(type)) {
        throw new Error(`${type} is not supported`);
      }
      attach(video, bytes, type);
    } catch (error) {
      console.error('background video:', error);
    }
  };

  // The page is painted and its start-up script has run (it may point the video elsewhere)
  // before the media player starts, which takes a while.
  const afterLoad = (work) => {
    const later = () => requestAnimationFrame(() => setTimeout(work, 0));
    if (document.readyState === 'complete') later();
    else window.addEventListener('load', later, { once: true });
  };

  const scan = () => {
    for (const video of document.querySelectorAll('video')) {
      const url = claim(video);
      if (url) {
        const ticket = { url };
        fed.set(video, ticket);
        afterLoad(() => feed(video, ticket));
      }
    }
  };
  new MutationObserver(scan).observe(document, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['src'],
  });
  document.addEventListener('DOMContentLoaded', scan);
})();
)js";

}  // namespace gtk_shell
