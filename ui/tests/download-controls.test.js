// The player's download controls on the page: the speed limit field and the pause with its
// REPRENDRE.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  LABELS,
  PAUSED_TEXT,
  actionForLabel,
  applySpeedLimit,
  loadSpeedLimit,
  lookupElements,
  parseSpeedLimit,
  pauseDownload,
  runInstall,
  runPlay,
  runRepair,
  runUpdate,
  speedLimitText,
  startLauncher,
} from "../src/controller.js";
import { byId, deferred, installFakeBridge, loadPage, quietConsole } from "./fake-bridge.js";

const label = () => byId("playButtonText").textContent;
const pauseShown = () => byId("pauseButton").style.display !== "none";
const input = () => byId("speedLimitInput");
const message = () => byId("speedLimitMessage").textContent;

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

describe("speed limit", () => {
  it.each([
    ["", 0],
    ["  ", 0],
    ["0", 0],
    ["2", 2_000_000],
    ["2,5", 2_500_000],
    ["0.25", 250_000],
    [",5", 500_000],
    ["-1", null],
    ["abc", null],
    ["2 Mo", null],
    ["1e3", null],
    ["99999999999999", null],
  ])("reads %j as %j bytes per second", (text, bytes) => {
    expect(parseSpeedLimit(text)).toBe(bytes);
  });

  it("round trip: the stored cap is shown, a typed one is sent in bytes and shown back", async () => {
    let stored = 1_500_000;
    const bridge = installFakeBridge({
      get_download_limit: () => stored,
      set_download_limit: ({ bytesPerSecond }) => {
        stored = bytesPerSecond;
        return null;
      },
    });
    await loadSpeedLimit();
    expect(input().value).toBe("1,5");

    input().value = "3.2";
    await applySpeedLimit();
    expect(bridge.calls.at(-1)).toEqual({
      name: "set_download_limit",
      args: { bytesPerSecond: 3_200_000 },
    });
    input().value = "";
    await loadSpeedLimit();
    expect(input().value).toBe("3,2");

    // Emptied: no limit, and the field shows its placeholder.
    input().value = "";
    await applySpeedLimit();
    expect(stored).toBe(0);
    expect(input().value).toBe("");
    expect(speedLimitText(0)).toBe("");
  });

  it("a bad value is explained and not sent; a refusal of the back end is shown", async () => {
    const bridge = installFakeBridge({ set_download_limit: () => {
      throw "Enregistrement des réglages échoué (/x/settings.json): Permission non accordée";
    } });
    input().value = "vite";
    await applySpeedLimit();
    expect(bridge.names()).toEqual([]);
    expect(message()).toMatch(/Mo\/s/);

    input().value = "4";
    await applySpeedLimit();
    expect(message()).toBe(
      "Enregistrement des réglages échoué (/x/settings.json): Permission non accordée",
    );
  });

  it("changing the field applies it", async () => {
    const bridge = installFakeBridge({
      "plugin:updater|check": null,
      check_client: { installed: true },
      check_updates: false,
      read_news: "Real players online: 4",
      get_download_limit: 0,
      set_download_limit: null,
    });
    await startLauncher();
    expect(bridge.names().at(-1)).toBe("get_download_limit");
    input().value = "1";
    input().dispatchEvent(new Event("change"));
    await vi.waitFor(() => expect(bridge.calls.at(-1)).toEqual({
      name: "set_download_limit",
      args: { bytesPerSecond: 1_000_000 },
    }));
  });
});

describe("pause", () => {
  const paused = () => {
    throw PAUSED_TEXT;
  };

  it.each([
    ["install", runInstall, "install_client"],
    ["update", runUpdate, "update_client"],
    ["repair", runRepair, "repair_client"],
  ])("is offered while the %s runs, then REPRENDRE calls the same command", async (
    _name, routine, command,
  ) => {
    const first = deferred();
    let calls = 0;
    const bridge = installFakeBridge({
      [command]: () => (++calls === 1 ? first.promise : null),
      pause_download: true,
      check_client: { installed: true },
      check_updates: false,
      get_update_details: {},
      get_manifest_debug: {},
    });
    // The repair starts only from an installed client's label.
    byId("playButtonText").textContent = LABELS.play;
    expect(pauseShown()).toBe(false);
    const running = routine();
    expect(pauseShown()).toBe(true);

    await pauseDownload();
    expect(bridge.names()).toContain("pause_download");
    expect(byId("pauseButton").disabled).toBe(true);
    first.reject(PAUSED_TEXT);
    await running;
    expect(label()).toBe(LABELS.resume);
    expect(byId("playButton").disabled).toBe(false);
    expect(pauseShown()).toBe(false);
    expect(byId("repairButton").disabled).toBe(true);
    expect(window.alert).not.toHaveBeenCalled();

    await actionForLabel(label())();
    expect(label()).toBe(LABELS.play);
    const commands = bridge.names().filter((name) => name.endsWith("_client") && name !== "check_client");
    expect(commands).toEqual([command, command]);
    expect(pauseShown()).toBe(false);
  });

  it("stays offered when no download was running yet", async () => {
    const install = deferred();
    installFakeBridge({ install_client: () => install.promise, pause_download: false });
    const running = runInstall();
    await pauseDownload();
    expect(byId("pauseButton").disabled).toBe(false);
    expect(pauseShown()).toBe(true);
    install.reject("coupure");
    await running;
    expect(pauseShown()).toBe(false);
    expect(label()).toBe(LABELS.error);
  });

  it("a paused update before the game does not start the game", async () => {
    const bridge = installFakeBridge({ check_updates: true, update_client: paused });
    await runPlay();
    expect(label()).toBe(LABELS.resume);
    expect(bridge.names()).not.toContain("launch_game");
  });
});
