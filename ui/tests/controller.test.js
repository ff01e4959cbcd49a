import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  LABELS,
  actionForLabel,
  checkClientStatus,
  lookupElements,
  runInstall,
  repairSummary,
  runPlay,
  runRepair,
  runUpdate,
  showProgress,
  startLauncher,
  startBackgroundVideo,
  pauseVideoWhileHidden,
} from "../src/controller.js";
import { invoke } from "../src/launcher-api.js";
import { links } from "../src/links.js";
import { byId, deferred, installFakeBridge, loadPage, quietConsole } from "./fake-bridge.js";

const label = () => byId("playButtonText").textContent;
const disabled = () => byId("playButton").disabled;
const progressShown = () => byId("progressContainer").style.display !== "none";
const fail = (text) => () => {
  throw text;
};
// Start-up loads the video module before it reaches the back end; wait for a given call.
const untilCalled = (bridge, name) => vi.waitFor(() => expect(bridge.names()).toContain(name));

beforeEach(() => {
  loadPage();
  lookupElements();
  quietConsole();
  vi.spyOn(window, "alert").mockImplementation(() => {});
  vi.spyOn(window, "confirm").mockImplementation(() => false);
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__launcher;
});


// Starts the page with fake timers and lets its launcher update check answer "no update".
async function startPastTheUpdateCheck() {
  const check = deferred();
  const bridge = installFakeBridge({ "plugin:updater|check": () => check.promise });
  vi.useFakeTimers();
  startLauncher();
  await untilCalled(bridge, "plugin:updater|check");
  check.resolve(null);
  return bridge;
}

describe("status check", () => {
  it.each([
    ["not installed", { installed: false, exe_dir: "/j" }, null, LABELS.install, false],
    ["no status at all counts as not installed", null, null, LABELS.install, false],
    ["installed and current", { installed: true }, false, LABELS.play, false],
    ["installed with updates", { installed: true }, true, LABELS.update, false],
    ["update check failed", { installed: true }, fail("réseau"), LABELS.play, false],
    ["status check failed", fail("Dossier introuvable"), null, LABELS.error, true],
  ])("%s", async (_name, status, updates, expectedLabel, expectedDisabled) => {
    byId("playButton").disabled = !expectedDisabled;
    const bridge = installFakeBridge({
      check_client: status,
      check_updates: updates,
      get_update_details: { exe_dir: "/j", to_download: ["Data/a.MPQ"], to_delete: [] },
      get_manifest_debug: fail("diagnostic indisponible"),
    });
    await checkClientStatus();
    expect(label()).toBe(expectedLabel);
    expect(disabled()).toBe(expectedDisabled);
    expect(progressShown()).toBe(false);
    const diagnostics = bridge.names().filter((n) => n.startsWith("get_"));
    expect(diagnostics).toEqual(
      updates === true ? ["get_update_details", "get_manifest_debug"] : [],
    );
  });

  it("writes the manifest diagnostics to the console", async () => {
    installFakeBridge({
      check_client: { installed: true },
      check_updates: true,
      get_update_details: fail("x"),
      get_manifest_debug: {
        remote_ok: false,
        remote_error: "404",
        local_ok: false,
        local_error: "absent",
        local_path_tried: "/j/old-manifest.json",
        first_checks: [
          { path: "Wow.exe", expected_size: 10, found: false, tried: ["/j/Wow.exe", "/j/wow.exe"] },
          { path: "Data/a.MPQ", expected_size: 5, found: true, actual_size: 5, tried: ["/j/Data/a.MPQ"] },
        ],
      },
    });
    await checkClientStatus();
    expect(console.error).toHaveBeenCalledWith("[Diagnostic manifest] Manifest distant NON lu:", "404");
    expect(console.warn).toHaveBeenCalledWith(
      "[Diagnostic manifest] Manifest local NON lu:", "absent", "→", "/j/old-manifest.json",
    );
    expect(console.log).toHaveBeenCalledWith(
      "[Diagnostic manifest] Fichier 1: Wow.exe attendu=10 trouvé=false taille_réelle=N/A " +
        "chemins_testés=/j/Wow.exe, /j/wow.exe",
    );
    expect(console.log).toHaveBeenCalledWith(
      "[Diagnostic manifest] Fichier 2: Data/a.MPQ attendu=5 trouvé=true taille_réelle=5 " +
        "chemins_testés=/j/Data/a.MPQ",
    );
    expect(label()).toBe(LABELS.update);
  });
});

describe("main button", () => {
  it.each([
    ["INSTALLER", runInstall],
    ["  JOUER \n", runPlay],
    ["METTRE À JOUR", runUpdate],
    ["mettre a jour", runUpdate],
    ["Mettrejour", null],
    ["MISE A JOUR", runUpdate],
    ["maj", runUpdate],
    [LABELS.loading, null],
    [LABELS.launcherUpdate, null],
    [LABELS.downloading, null],
    [LABELS.launching, null],
    ["jouer", null],
  ])("label %j", (text, expected) => {
    expect(actionForLabel(text)).toBe(expected);
  });

  it("a click while the label reads Chargement... calls nothing", async () => {
    const bridge = await startPastTheUpdateCheck();
    await vi.advanceTimersByTimeAsync(0);
    byId("playButton").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(console.log).toHaveBeenCalledWith("Clic sur bouton Play/Install:", '"Chargement..."');
    expect(bridge.names()).toEqual(["plugin:updater|check"]);
  });
});

describe("install and update", () => {
  it("shows the progress while installing, then the next state", async () => {
    const install = deferred();
    const bridge = installFakeBridge({
      install_client: () => install.promise,
      check_client: { installed: true },
      check_updates: false,
    });
    byId("fileProgress").textContent = "ancien";
    byId("progressBar").value = 70;
    const running = runInstall();
    expect(disabled()).toBe(true);
    expect(label()).toBe(LABELS.downloading);
    expect(progressShown()).toBe(true);
    expect(byId("progressBar").value).toBe(0);
    expect(byId("percentText").textContent).toBe("0%");
    expect(byId("fileProgress").textContent).toBe("");
    install.resolve(null);
    await running;
    expect(progressShown()).toBe(false);
    expect(label()).toBe(LABELS.play);
    expect(disabled()).toBe(false);
    expect(bridge.names()).toEqual(["install_client", "check_client", "check_updates"]);
  });

  it.each([
    [runInstall, "install_client", "Erreur lors de l'installation: Veuillez fermer World of Warcraft"],
    [runUpdate, "update_client", "Erreur lors de la mise à jour: Veuillez fermer World of Warcraft"],
  ])("a failure shows the alert and leaves ERREUR enabled (%#)", async (routine, command, alert) => {
    installFakeBridge({ [command]: fail("Veuillez fermer World of Warcraft") });
    await routine();
    expect(window.alert).toHaveBeenCalledWith(alert);
    expect(label()).toBe(LABELS.error);
    expect(disabled()).toBe(false);
    expect(progressShown()).toBe(false);
  });

  it("ERREUR after a failed install retries the status check", async () => {
    installFakeBridge({
      install_client: fail("coupure"),
      check_client: { installed: false },
    });
    await runInstall();
    const retry = actionForLabel(label());
    const pending = retry();
    expect(label()).toBe(LABELS.loading);
    expect(disabled()).toBe(true);
    await pending;
    expect(label()).toBe(LABELS.install);
    expect(disabled()).toBe(false);
  });
});

describe("repair button", () => {
  const repairDisabled = () => byId("repairButton").disabled;

  it.each([
    ["not installed", { installed: false }, false, true],
    ["installed and current", { installed: true }, false, false],
    ["installed with updates", { installed: true }, true, false],
    ["status check failed", fail("Dossier introuvable"), false, true],
  ])("after the status check: %s", async (_name, status, updates, expectedDisabled) => {
    installFakeBridge({
      check_client: status,
      check_updates: updates,
      get_update_details: fail("x"),
      get_manifest_debug: fail("x"),
    });
    expect(repairDisabled()).toBe(true);
    await checkClientStatus();
    expect(repairDisabled()).toBe(expectedDisabled);
  });

  it("stays disabled while an install or a game start runs", async () => {
    const install = deferred();
    const updates = deferred();
    installFakeBridge({
      check_client: { installed: true },
      check_updates: () => updates.promise,
      install_client: () => install.promise,
    });
    const installing = runInstall();
    expect(repairDisabled()).toBe(true);
    install.resolve(null);
    updates.resolve(false);
    await installing;
    expect(repairDisabled()).toBe(false);
    const again = deferred();
    window.__launcher.invoke = vi.fn(async () => again.promise);
    const playing = runPlay();
    expect(repairDisabled()).toBe(true);
    again.reject("coupure");
    await playing;
    expect(repairDisabled()).toBe(false);
  });

  it("runs the repair with the progress shown, tells the result, then checks the status again", async () => {
    const repair = deferred();
    const bridge = await startUp({ repair_client: () => repair.promise });
    byId("repairButton").click();
    expect(label()).toBe(LABELS.repairing);
    expect(disabled()).toBe(true);
    expect(repairDisabled()).toBe(true);
    expect(progressShown()).toBe(true);
    bridge.emit("install-progress", { percent: 40, current: 2, total: 5, current_file: "Data/a.MPQ", speed: "1.00 MB/s", eta: "ETA: 3s" });
    expect(label()).toBe(LABELS.repairing);
    expect(byId("fileProgress").textContent).toBe("Fichier 2/5 - Data/a.MPQ");
    repair.resolve({ checked: 5, repaired: ["Data/a.MPQ"] });
    await vi.advanceTimersByTimeAsync(0);
    expect(window.alert).toHaveBeenCalledWith(
      "Réparation terminée : 5 fichiers vérifiés, 1 fichier réparé :\nData/a.MPQ",
    );
    expect(progressShown()).toBe(false);
    expect(bridge.names().slice(-3)).toEqual(["repair_client", "check_client", "check_updates"]);
    expect(label()).toBe(LABELS.play);
    expect(disabled()).toBe(false);
    expect(repairDisabled()).toBe(false);
  });

  it("tells why a repair failed and checks the status again", async () => {
    const bridge = installFakeBridge({
      repair_client: fail("Veuillez fermer World of Warcraft"),
      check_client: { installed: true },
      check_updates: false,
    });
    await checkClientStatus();
    await runRepair();
    expect(window.alert).toHaveBeenCalledWith(
      "Erreur lors de la réparation: Veuillez fermer World of Warcraft",
    );
    expect(progressShown()).toBe(false);
    expect(bridge.names().slice(-2)).toEqual(["check_client", "check_updates"]);
    expect(label()).toBe(LABELS.play);
  });

  it("does nothing unless the client is installed and idle", async () => {
    const bridge = installFakeBridge({});
    byId("playButtonText").textContent = LABELS.downloading;
    await runRepair();
    expect(bridge.names()).toEqual([]);
  });

  const many = Array.from({ length: 12 }, (_, i) => `Data/p${i + 1}.MPQ`);
  it.each([
    [{ checked: 1, repaired: [] }, "Réparation terminée : 1 fichier vérifié, aucun n'était abîmé ou manquant."],
    [{ checked: 0, repaired: [] }, "Réparation terminée : 0 fichier vérifié, aucun n'était abîmé ou manquant."],
    [
      { checked: 1200, repaired: ["Data/a.MPQ", "Wow.exe"] },
      "Réparation terminée : 1200 fichiers vérifiés, 2 fichiers réparés :\nData/a.MPQ\nWow.exe",
    ],
    [
      { checked: 40, repaired: many },
      `Réparation terminée : 40 fichiers vérifiés, 12 fichiers réparés :\n${many.slice(0, 10).join("\n")}\net 2 autres`,
    ],
  ])("summary %#", (report, text) => {
    expect(repairSummary(report)).toBe(text);
  });
});

describe("game start", () => {
  // A started game closes the window a second later: under real timers that close would land in
  // whichever test runs then.
  beforeEach(() => vi.useFakeTimers());

  it("starts the game and closes the window a second later", async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({
      check_updates: false,
      launch_game: null,
      "plugin:window|close": null,
    });
    await runPlay();
    expect(label()).toBe(LABELS.launching);
    expect(disabled()).toBe(true);
    expect(bridge.names()).toEqual(["check_updates", "launch_game"]);
    await vi.advanceTimersByTimeAsync(999);
    expect(bridge.names()).not.toContain("plugin:window|close");
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.names()).toContain("plugin:window|close");
  });

  it("updates first when updates are found, and starts the game even if the update fails", async () => {
    const bridge = installFakeBridge({
      check_updates: true,
      update_client: fail("disque plein"),
      launch_game: null,
    });
    await runPlay();
    expect(bridge.names()).toEqual(["check_updates", "update_client", "launch_game"]);
    expect(window.alert).toHaveBeenCalledWith("Erreur lors de la mise à jour: disque plein");
    expect(label()).toBe(LABELS.launching);
  });

  it("never asks for update diagnostics itself", async () => {
    const bridge = installFakeBridge({
      check_updates: true,
      update_client: null,
      check_client: { installed: true },
      launch_game: null,
    });
    bridge.handlers.check_updates = () => bridge.names().includes("update_client") ? false : true;
    await runPlay();
    expect(bridge.names()).toEqual([
      "check_updates", "update_client", "check_client", "check_updates", "launch_game",
    ]);
  });

  it.each([
    ["check_updates", { check_updates: fail("réseau coupé") }, "réseau coupé"],
    ["launch_game", { check_updates: false, launch_game: fail("Erreur lancement Wow.exe: x") }, "Erreur lancement Wow.exe: x"],
  ])("a failure of %s returns to JOUER with an alert", async (_name, handlers, error) => {
    installFakeBridge(handlers);
    await runPlay();
    expect(label()).toBe(LABELS.play);
    expect(disabled()).toBe(false);
    expect(window.alert).toHaveBeenCalledWith(`Erreur lors du lancement: ${error}`);
  });
});

describe("showProgress", () => {
  it.each([
    [
      "full payload",
      { percent: 42.5, current: 3, total: 10, current_file: "Data/a.MPQ", speed: "1.2 Mo/s", eta: "2 min", file_percent: 7 },
      { value: 43, percent: "43%", file: "Fichier 3/10 - Data/a.MPQ", speed: "1.2 Mo/s • 2 min" },
    ],
    [
      "current 0 keeps the file line, empty speed and eta empty the speed line",
      { percent: 0.4, current: 0, total: 10, current_file: "x", speed: "", eta: "" },
      { value: 0, percent: "0%", file: "avant", speed: "" },
    ],
    ["empty payload", {}, { value: 0, percent: "0%", file: "avant", speed: "" }],
    ["no payload", undefined, { value: 0, percent: "0%", file: "avant", speed: "" }],
    [
      "no file name, only a time left",
      { percent: 99.5, current: 1, total: 1, current_file: "", speed: "", eta: "5 s" },
      { value: 100, percent: "100%", file: "Fichier 1/1", speed: "5 s" },
    ],
    [
      "a file path is shown as text",
      { percent: 1, current: 1, total: 2, current_file: "<img src=x onerror=alert(1)>" },
      { value: 1, percent: "1%", file: "Fichier 1/2 - <img src=x onerror=alert(1)>", speed: "" },
    ],
  ])("%s", (_name, payload, expected) => {
    byId("fileProgress").textContent = "avant";
    byId("speedInfo").textContent = "avant";
    showProgress(payload);
    expect(byId("progressBar").value).toBe(expected.value);
    expect(byId("percentText").textContent).toBe(expected.percent);
    expect(byId("fileProgress").textContent).toBe(expected.file);
    expect(byId("speedInfo").textContent).toBe(expected.speed);
    expect(byId("fileProgress").children).toHaveLength(0);
    expect(label()).toBe(LABELS.downloading);
  });

  it("leaves what did not change untouched, so it is not laid out and painted again", () => {
    const payload = { percent: 10, current: 1, total: 2, current_file: "Data/a.MPQ", speed: "1.0 MB/s", eta: "ETA: 5s" };
    showProgress(payload);
    const ids = ["playButtonText", "percentText", "fileProgress", "speedInfo"];
    const nodes = ids.map((id) => byId(id).firstChild);
    showProgress({ ...payload });
    ids.forEach((id, i) => expect(byId(id).firstChild, id).toBe(nodes[i]));
    showProgress({ ...payload, percent: 11, eta: "ETA: 4s" });
    expect(byId("percentText").textContent).toBe("11%");
    expect(byId("speedInfo").textContent).toBe("1.0 MB/s • ETA: 4s");
    expect(byId("fileProgress").firstChild).toBe(nodes[2]);
  });
});

// Runs the start-up sequence to its end against a fake back end.
async function startUp(handlers, adjustBridge = () => {}) {
  const bridge = installFakeBridge({
    "plugin:updater|check": null,
    check_client: { installed: true },
    check_updates: false,
    read_news: "Real players online: 4",
    ...handlers,
  });
  adjustBridge(window.__launcher);
  vi.useFakeTimers();
  const started = startLauncher();
  await vi.advanceTimersByTimeAsync(500);
  await started;
  return bridge;
}

describe("start-up", () => {
  it("runs its steps in order: progress events, launcher update, status, news", async () => {
    const bridge = await startUp({});
    expect(bridge.names()).toEqual([
      "plugin:updater|check", "check_client", "check_updates", "read_news", "get_download_limit",
    ]);
    expect(window.__launcher.listen).toHaveBeenCalledWith("install-progress", expect.any(Function));
    expect(label()).toBe(LABELS.play);
    expect(byId("serverPlayers").textContent).toBe("Vrais joueurs : 4");
  });

  it("waits 500 ms after wiring the buttons before the status check", async () => {
    const bridge = await startPastTheUpdateCheck();
    await vi.advanceTimersByTimeAsync(499);
    expect(bridge.names()).toEqual(["plugin:updater|check"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.names().slice(0, 2)).toEqual(["plugin:updater|check", "check_client"]);
  });

  it("paints install-progress events from the subscription", async () => {
    const bridge = await startUp({});
    bridge.emit("install-progress", { percent: 12, current: 1, total: 3, current_file: "Wow.exe", speed: "", eta: "" });
    expect(byId("percentText").textContent).toBe("12%");
    expect(byId("fileProgress").textContent).toBe("Fichier 1/3 - Wow.exe");
  });

  it("goes on when the subscription fails", async () => {
    const bridge = await startUp({}, (launcher) => {
      launcher.listen = async () => {
        throw new Error("refusé");
      };
    });
    expect(console.error).toHaveBeenCalledWith(
      "[listen] Erreur lors de la configuration de l'écoute:", expect.any(Error),
    );
    expect(bridge.names()).toContain("read_news");
  });

  it("wires no button until the launcher update check has answered", async () => {
    const check = deferred();
    const bridge = installFakeBridge({
      "plugin:updater|check": () => check.promise,
      "plugin:window|minimize": null,
      "plugin:window|close": null,
      open_url: null,
      check_client: { installed: false },
      read_news: "",
    });
    vi.useFakeTimers();
    const started = startLauncher();
    await untilCalled(bridge, "plugin:updater|check");
    await vi.advanceTimersByTimeAsync(0);
    for (const id of ["minimizeBtn", "closeBtn", "voteButton", "discordButton", "donateButton"]) {
      byId(id).click();
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.names()).toEqual(["plugin:updater|check"]);

    check.resolve(null);
    await vi.advanceTimersByTimeAsync(500);
    await started;
    for (const id of ["minimizeBtn", "closeBtn", "voteButton", "discordButton", "donateButton"]) {
      byId(id).click();
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.calls.slice(-5)).toEqual([
      { name: "plugin:window|minimize", args: {} },
      { name: "plugin:window|close", args: {} },
      { name: "open_url", args: { url: links.vote } },
      { name: "open_url", args: { url: links.discord } },
      { name: "open_url", args: { url: links.donate } },
    ]);
  });

  it("a failing link button is only logged", async () => {
    await startUp({ open_url: fail("Erreur ouverture URL: x") });
    byId("discordButton").click();
    await vi.advanceTimersByTimeAsync(0);
    expect(console.error).toHaveBeenCalledWith("Erreur ouverture Discord:", "Erreur ouverture URL: x");
  });
});

describe("launcher self-update", () => {
  const update = { rid: 7, currentVersion: "1.0.0", version: "1.2.0", date: null, body: "", rawJson: {} };

  it("asks, shows the download progress and restarts", async () => {
    window.confirm.mockImplementation(() => true);
    const download = deferred();
    let sendEvent;
    const bridge = installFakeBridge({
      "plugin:updater|check": update,
      "plugin:updater|download_and_install": (args) => {
        sendEvent = args.onEvent;
        return download.promise;
      },
      "plugin:process|restart": null,
    });
    vi.useFakeTimers();
    const started = startLauncher();
    await untilCalled(bridge, "plugin:updater|download_and_install");
    expect(window.confirm).toHaveBeenCalledWith(
      "Une nouvelle version du launcher (1.2.0) est disponible.\n\nMettre à jour maintenant ?",
    );
    expect(bridge.calls[1].args.rid).toBe(7);
    expect(label()).toBe(LABELS.launcherUpdate);
    expect(progressShown()).toBe(true);

    const percents = [];
    for (const message of [
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 254 } },
      { event: "Progress", data: { chunkLength: 500 } },
      { event: "Progress", data: { chunkLength: 400 } },
      { event: "Finished" },
    ]) {
      sendEvent(message);
      percents.push(byId("percentText").textContent);
    }
    expect(percents).toEqual(["0%", "25%", "75%", "100%", "100%"]);
    expect(byId("progressBar").value).toBe(100);

    download.resolve(null);
    await vi.advanceTimersByTimeAsync(1000);
    await started;
    expect(bridge.names()).toEqual([
      "plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart",
    ]);
    byId("minimizeBtn").click();
    expect(bridge.names()).not.toContain("plugin:window|minimize");
  });

  it("without an announced size the bar stays at 0 %", async () => {
    window.confirm.mockImplementation(() => true);
    let sendEvent;
    installFakeBridge({
      "plugin:updater|check": update,
      "plugin:updater|download_and_install": ({ onEvent }) => {
        sendEvent = onEvent;
        return new Promise(() => {});
      },
    });
    startLauncher();
    await vi.waitFor(() => expect(sendEvent).toBeDefined());
    sendEvent({ event: "Started", data: {} });
    sendEvent({ event: "Progress", data: { chunkLength: 4096 } });
    expect(byId("percentText").textContent).toBe("0%");
    expect(byId("progressBar").value).toBe(0);
    expect(label()).toBe(LABELS.launcherUpdate);
  });

  it.each([
    ["the check fails", { "plugin:updater|check": fail("feed illisible") }, true],
    ["the player refuses", { "plugin:updater|check": update }, false],
    [
      "the download fails",
      { "plugin:updater|check": update, "plugin:updater|download_and_install": fail("signature") },
      true,
    ],
  ])("when %s, start-up goes on with the progress area hidden", async (_name, handlers, accept) => {
    window.confirm.mockImplementation(() => accept);
    const bridge = await startUp(handlers);
    expect(bridge.names()).toContain("check_client");
    expect(bridge.names()).not.toContain("plugin:process|restart");
    expect(progressShown()).toBe(false);
    expect(label()).toBe(LABELS.play);
  });
});

describe("keys and context menu", () => {
  const press = (init, target = byId("newsText")) => {
    const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };

  it.each([
    [{ key: "F5" }, true],
    [{ key: "F5", ctrlKey: true }, true],
    [{ key: "r", ctrlKey: true }, true],
    [{ key: "R", ctrlKey: true, shiftKey: true }, true],
    [{ key: "r", metaKey: true }, true],
    [{ key: "r" }, false],
    [{ key: "F6" }, false],
    [{ key: "Enter" }, false],
  ])("%j prevented: %s", async (init, prevented) => {
    await startUp({});
    const target = byId("newsText");
    // The document sees the key before any handler on the page can stop it.
    target.addEventListener("keydown", (event) => event.stopPropagation());
    expect(press(init, target).defaultPrevented).toBe(prevented);
  });

  it("F12 opens the developer tools and ignores a failure", async () => {
    const bridge = await startUp({ open_devtools: fail("indisponible") });
    expect(press({ key: "F12" }).defaultPrevented).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.names().at(-1)).toBe("open_devtools");
  });

  it("the page has no context menu", async () => {
    await startUp({});
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    byId("playButton").dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe("background video", () => {
  it.each([
    ["the hashed copy when the module loads", async () => ({ default: "/assets/vanilla_bg-X.mp4" }), "/assets/vanilla_bg-X.mp4"],
    ["the plain name when it does not", async () => { throw new Error("404"); }, "/vanilla_bg.mp4"],
  ])("plays %s", async (_name, importModule, url) => {
    const video = byId("bgVideo");
    video.muted = false;
    const play = vi.spyOn(video, "play").mockImplementation(() => Promise.reject(new Error("refusé")));
    vi.spyOn(video, "load").mockImplementation(() => {});
    await startBackgroundVideo(video, importModule);
    const source = video.querySelector("source");
    expect(source.getAttribute("src")).toBe(url);
    expect(source.type).toBe("video/mp4");
    expect(video.muted).toBe(true);
    expect(video.hasAttribute("playsinline")).toBe(true);
    expect(play).toHaveBeenCalled();
    await vi.waitFor(() =>
      expect(console.warn).toHaveBeenCalledWith("[launcher] Lecture vidéo fond:", expect.any(Error)),
    );
  });
});

describe("background video while the page is hidden", () => {
  const setVisibility = (state) => {
    Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  afterEach(() => {
    delete document.visibilityState;
  });

  const fakeVideo = (paused) => {
    const video = document.createElement("video");
    let isPaused = paused;
    Object.defineProperty(video, "paused", { get: () => isPaused });
    video.pause = vi.fn(() => {
      isPaused = true;
    });
    video.play = vi.fn(() => {
      isPaused = false;
      return Promise.resolve();
    });
    document.body.appendChild(video);
    return video;
  };

  it("pauses a playing video when hidden and plays it again, once, when shown", () => {
    const video = fakeVideo(false);
    pauseVideoWhileHidden(video);
    setVisibility("hidden");
    setVisibility("hidden");
    expect(video.pause).toHaveBeenCalledTimes(1);
    expect(video.paused).toBe(true);
    setVisibility("visible");
    setVisibility("visible");
    expect(video.play).toHaveBeenCalledTimes(1);
    expect(video.paused).toBe(false);
  });

  it("leaves a video that was already paused paused", () => {
    const video = fakeVideo(true);
    pauseVideoWhileHidden(video);
    setVisibility("hidden");
    setVisibility("visible");
    expect(video.pause).not.toHaveBeenCalled();
    expect(video.play).not.toHaveBeenCalled();
  });
});

describe("bridge module", () => {
  it("rejects every call when the shell gave the page no bridge", async () => {
    delete window.__launcher;
    await expect(invoke("check_client")).rejects.toThrow("Pont du launcher indisponible");
  });
});
