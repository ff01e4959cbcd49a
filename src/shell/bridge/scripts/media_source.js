// Injected at document start into the top frame of the embedded page, after page_world.js.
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
