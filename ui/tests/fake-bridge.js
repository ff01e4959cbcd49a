// A stand-in for the shell's `window.__launcher`: answers each call from a table of handlers
// (a value, or a function of the arguments that returns or throws), records every call, and
// lets a test send events to the page's listeners.
import { vi } from "vitest";
import pageHtml from "../index.html?raw";

export function installFakeBridge(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  window.__launcher = {
    invoke: vi.fn(async (name, args = {}) => {
      calls.push({ name, args });
      if (!(name in handlers)) throw `pas de réponse pour ${name}`;
      const answer = handlers[name];
      return typeof answer === "function" ? answer(args) : answer;
    }),
    listen: vi.fn(async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return () => {};
    }),
  };
  return {
    calls,
    handlers,
    names: () => calls.map((call) => call.name),
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
  };
}

// A promise the test settles by hand, to look at the page while a call is pending.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Loads the real page markup into the test document (its module script does not run).
export function loadPage() {
  document.documentElement.innerHTML = new DOMParser()
    .parseFromString(pageHtml, "text/html")
    .documentElement.innerHTML;
}

export const byId = (id) => document.getElementById(id);

export function quietConsole() {
  for (const level of ["log", "warn", "error"]) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
}
