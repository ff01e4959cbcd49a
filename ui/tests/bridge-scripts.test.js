// The scripts the shell injects into the page (src/shell/bridge/scripts/), run as injected: the
// bridge's world forwards calls to the back end, the page's world keeps the promises and channels.
// Each test gets a fresh document, standing for one page load.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { JSDOM } from "jsdom";
import { describe, expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
const scriptsDir = join(here, "..", "..", "src", "shell", "bridge", "scripts");
const source = (name) => readFileSync(join(scriptsDir, `${name}.js`), "utf8");

// Runs one injected script against `win` as its global object, with `location` given apart so a
// test can place the document elsewhere.
function inject(name, win, location) {
  const run = new Function("window", "document", "location", "CustomEvent", "console", source(name));
  run(win, win.document, location, win.CustomEvent, console);
}

function loadPage({ top = true, location = { protocol: "app:", host: "localhost" } } = {}) {
  const dom = new JSDOM("<!doctype html><p>page</p>", { url: "https://page.test/" });
  let win = dom.window;
  if (!top) {
    const frame = win.document.createElement("iframe");
    win.document.body.append(frame);
    win = frame.contentWindow;
  }
  const posted = [];
  const drags = [];
  win.webkit = {
    messageHandlers: {
      launcherCall: { postMessage: (text) => posted.push(JSON.parse(text)) },
      launcherDrag: { postMessage: (over) => drags.push(over) },
    },
  };
  inject("bridge_world", win, location);
  inject("page_world", win, location);
  // What the back end's delivery script does: one DOM event per answer or event, as JSON text.
  const deliver = (...items) => {
    for (const item of items) {
      const detail = typeof item === "string" ? item : JSON.stringify(item);
      win.document.dispatchEvent(new win.CustomEvent("__launcher:deliver", { detail }));
    }
  };
  const answer = (id, ok, valueJson) =>
    deliver(`{"kind":"answer","id":${id},"ok":${ok},"value":${valueJson}}`);
  return { win, posted, drags, deliver, answer };
}

describe("bridge scripts: calls", () => {
  it("numbers calls consecutively and sends the name and arguments as JSON", async () => {
    const page = loadPage();
    page.win.__launcher.invoke("check_client");
    page.win.__launcher.invoke("open_url", { url: "https://vortelund.example/" });
    expect(page.posted).toHaveLength(2);
    const [first, second] = page.posted;
    expect(Number.isInteger(first.id) && first.id > 0).toBe(true);
    expect(second.id).toBe(first.id + 1);
    expect(first).toEqual({ id: first.id, name: "check_client", args: {} });
    expect(second.args).toEqual({ url: "https://vortelund.example/" });
  });

  it("resolves with the answer's value, members in the order they were sent", async () => {
    const page = loadPage();
    const pending = page.win.__launcher.invoke("get_update_details");
    const { id } = page.posted[0];
    page.answer(id, true, '{"zeta":1,"alpha":{"y":2,"b":3},"mid":[1,2]}');
    const value = await pending;
    expect(Object.keys(value)).toEqual(["zeta", "alpha", "mid"]);
    expect(Object.keys(value.alpha)).toEqual(["y", "b"]);
  });

  it("rejects with the failure text, and ignores answers to unknown or settled calls", async () => {
    const page = loadPage();
    const pending = page.win.__launcher.invoke("nope");
    const { id } = page.posted[0];
    page.answer(id + 1000, true, "null");
    page.answer(id, false, '"Command nope not found"');
    page.answer(id, true, '"too late"');
    await expect(pending).rejects.toBe("Command nope not found");
  });
});

describe("bridge scripts: channels and events", () => {
  it("turns a function argument into a channel that gets its messages before the answer", async () => {
    const page = loadPage();
    const seen = [];
    const pending = page.win.__launcher
      .invoke("plugin:updater|download_and_install", { rid: 4, onEvent: (m) => seen.push(m) })
      .then((value) => seen.push({ answered: value }));
    const { id, args } = page.posted[0];
    expect(args.rid).toBe(4);
    expect(Object.keys(args.onEvent)).toEqual(["__channel"]);
    const event = `__channel:${args.onEvent.__channel}`;
    page.deliver(
      { kind: "event", event, payload: { event: "Started", data: { contentLength: 10 } } },
      { kind: "event", event, payload: { event: "Progress", data: { chunkLength: 10 } } },
    );
    page.answer(id, true, "null");
    // The channel ends with the answer.
    page.deliver({ kind: "event", event, payload: { event: "Finished" } });
    await pending;
    expect(seen).toEqual([
      { event: "Started", data: { contentLength: 10 } },
      { event: "Progress", data: { chunkLength: 10 } },
      { answered: null },
    ]);
  });

  it("listens through plugin:event|listen and stops after unlisten", async () => {
    const page = loadPage();
    const seen = [];
    const listening = page.win.__launcher.listen("install-progress", (e) => seen.push(e));
    const listenCall = page.posted[0];
    expect(listenCall.name).toBe("plugin:event|listen");
    expect(listenCall.args).toEqual({ event: "install-progress" });
    page.answer(listenCall.id, true, "7");
    const unlisten = await listening;
    page.deliver({ kind: "event", event: "install-progress", payload: { percent: 5 } });
    page.deliver({ kind: "event", event: "other", payload: {} });
    unlisten();
    expect(page.posted[1]).toMatchObject({
      name: "plugin:event|unlisten",
      args: { event: "install-progress", eventId: 7 },
    });
    page.deliver({ kind: "event", event: "install-progress", payload: { percent: 9 } });
    expect(seen).toEqual([{ event: "install-progress", payload: { percent: 5 } }]);
  });
});

describe("bridge scripts: who may call", () => {
  it.each([
    ["a frame inside the page", { top: false }],
    ["another origin", { location: { protocol: "https:", host: "localhost" } }],
    ["another host of the page's scheme", { location: { protocol: "app:", host: "evil" } }],
  ])("gives nothing to %s", (_, where) => {
    const page = loadPage(where);
    expect(page.win.__launcher).toBeUndefined();
    // Even a hand-made call event reaches no one.
    page.win.document.dispatchEvent(
      new page.win.CustomEvent("__launcher:call", {
        detail: JSON.stringify({ id: 1, name: "launch_game", args: {} }),
      }),
    );
    expect(page.posted).toEqual([]);
  });

  it("keeps window.__launcher fixed once defined", () => {
    const page = loadPage();
    const bridge = page.win.__launcher;
    expect(() => {
      "use strict";
      page.win.__launcher = { invoke: () => "stolen" };
    }).toThrow();
    expect(page.win.__launcher).toBe(bridge);
    expect(Object.isFrozen(bridge)).toBe(true);
  });

  it("reports the drag region under the pointer, once per change", () => {
    const page = loadPage();
    const doc = page.win.document;
    doc.body.innerHTML =
      '<header data-drag-region><h1>titre</h1><button>x</button></header><main>corps</main>';
    const move = (el) => el.dispatchEvent(new page.win.MouseEvent("mousemove", { bubbles: true }));
    move(doc.querySelector("h1"));
    move(doc.querySelector("header"));
    move(doc.querySelector("button"));
    move(doc.querySelector("main"));
    expect(page.drags).toEqual([true, false]);
  });
});
