// Injected at document start into the top frame of the embedded page, in the page's own world.
(() => {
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
  //   Names: the commands, and "plugin:{component}|{operation}" for the shell's built-in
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
