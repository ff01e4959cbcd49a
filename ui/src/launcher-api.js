// The page's only way to the back end. The shell injects `window.__launcher`; nothing else in
// the page touches it, so a change of bridge stays in this file.

function bridge() {
  const b = typeof window !== "undefined" ? window.__launcher : undefined;
  if (!b || typeof b.invoke !== "function") {
    throw new Error("Pont du launcher indisponible");
  }
  return b;
}

// Resolves with the command's answer, rejects with its failure text.
export async function invoke(name, args = {}) {
  return bridge().invoke(name, args);
}

// Resolves to an unlisten function; `handler` receives {event, payload}.
export async function listen(event, handler) {
  return bridge().listen(event, handler);
}

export function minimizeWindow() {
  return invoke("plugin:window|minimize");
}

export function closeWindow() {
  return invoke("plugin:window|close");
}

// Null when no newer launcher is published, else {rid, currentVersion, version, date, body,
// rawJson}.
export function checkLauncherUpdate() {
  return invoke("plugin:updater|check");
}

// `onEvent` receives {event: "Started", data: {contentLength}}, {event: "Progress",
// data: {chunkLength}} and {event: "Finished"} before the call settles.
export function downloadAndInstallUpdate(update, onEvent) {
  return invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent });
}

export function restartLauncher() {
  return invoke("plugin:process|restart");
}
