// The page's controller. The main button's label is the page's only state: every routine that
// moves the launcher to another state writes the label, and a click reads it to decide what to
// do.
import {
  checkLauncherUpdate,
  closeWindow,
  downloadAndInstallUpdate,
  invoke,
  listen,
  minimizeWindow,
  restartLauncher,
} from "./launcher-api.js";
import { links } from "./links.js";
import { loadNews, routeNewsLinks } from "./news.js";

export const LABELS = {
  loading: "Chargement...",
  launcherUpdate: "Mise à jour du launcher...",
  install: "INSTALLER",
  update: "METTRE À JOUR",
  play: "JOUER",
  downloading: "Téléchargement...",
  launching: "Lancement...",
  repairing: "Réparation...",
  resume: "REPRENDRE",
  error: "ERREUR",
};

// The failure a download command answers after pause_download: not an error for the player.
export const PAUSED_TEXT = "Téléchargement mis en pause";
const PAUSED = Symbol("paused");

// The cap is shown and typed in Mo/s; 1 Mo = 1 000 000 bytes, as download speeds are counted.
const BYTES_PER_MO = 1_000_000;
const SPEED_LIMIT_HELP = "Indiquez un nombre de Mo/s, ou laissez vide (0) pour aucune limite";

const DEFAULT_VIDEO_URL = "/vanilla_bg.mp4";
const STATUS_CHECK_DELAY_MS = 500;
const CLOSE_AFTER_LAUNCH_MS = 1000;

const ELEMENT_IDS = [
  "playButton", "playButtonText", "progressContainer", "progressBar", "percentText",
  "fileProgress", "speedInfo", "discordButton", "donateButton", "voteButton", "minimizeBtn",
  "closeBtn", "newsText", "serverPlayers", "serverCharacters", "repairButton", "pauseButton",
  "speedLimitInput", "speedLimitMessage",
];

// The download a pause stopped: REPRENDRE runs the same routine again, which goes on from the
// bytes already on disk.
let pausedRoutine = null;

let el = {};

export function lookupElements(doc = document) {
  el = Object.fromEntries(ELEMENT_IDS.map((id) => [id, doc.getElementById(id)]));
  return el;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function label() {
  return el.playButtonText?.textContent ?? "";
}

// Writes only what changes: a text set again, even to the same words, is laid out and painted
// again, and progress events repeat most of their texts several times a second.
function setText(element, text) {
  if (element && element.textContent !== text) element.textContent = text;
}

// The repair works on an installed client while nothing else does: only the two labels of an
// installed, idle client allow it.
function repairAllowed(text) {
  return text === LABELS.play || text === LABELS.update;
}

function setLabel(text) {
  setText(el.playButtonText, text);
  if (el.repairButton) el.repairButton.disabled = !repairAllowed(text);
}

function setButtonEnabled(enabled) {
  if (el.playButton) el.playButton.disabled = !enabled;
}

function setProgressVisible(visible) {
  if (el.progressContainer) el.progressContainer.style.display = visible ? "flex" : "none";
}

// The pause is offered only while a download command runs.
function setPauseOffered(offered) {
  if (!el.pauseButton) return;
  el.pauseButton.style.display = offered ? "" : "none";
  el.pauseButton.disabled = false;
}

function setPercent(percent) {
  if (el.progressBar && el.progressBar.value !== percent) el.progressBar.value = percent;
  setText(el.percentText, `${percent}%`);
}

// What a click on the main button does for a given label; null for labels that mean "busy" or
// "wait".
export function actionForLabel(text) {
  const trimmed = text.trim();
  if (trimmed === LABELS.install) return runInstall;
  if (trimmed === LABELS.play) return runPlay;
  if (
    /mettre\s*[aà]\s*jour/i.test(trimmed) ||
    /mise\s*a\s*jour/i.test(trimmed) ||
    /maj/i.test(trimmed)
  ) {
    return runUpdate;
  }
  // Only reachable after a failed install or update: the status check is the retry.
  if (trimmed === LABELS.error) return retryStatusCheck;
  if (trimmed === LABELS.resume && pausedRoutine) return pausedRoutine;
  return null;
}

export async function pauseDownload() {
  if (!el.pauseButton || el.pauseButton.disabled) return;
  el.pauseButton.disabled = true;
  try {
    // False: no download runs yet (the check before it) or any more; the pause stays offered.
    if ((await invoke("pause_download")) !== true) el.pauseButton.disabled = false;
  } catch (error) {
    console.error("Erreur pause:", error);
    el.pauseButton.disabled = false;
  }
}

// Marks the download as paused: the main button offers to go on with the same routine.
function showPaused(routine) {
  pausedRoutine = routine;
  setPauseOffered(false);
  setProgressVisible(false);
  setLabel(LABELS.resume);
  setButtonEnabled(true);
}

async function retryStatusCheck() {
  setLabel(LABELS.loading);
  setButtonEnabled(false);
  await checkClientStatus();
}

function onMainButtonClick() {
  const text = label();
  console.log("Clic sur bouton Play/Install:", JSON.stringify(text));
  const action = actionForLabel(text);
  if (action) return action();
}

export function showProgress(payload) {
  const p = payload ?? {};
  const percent = Number.isFinite(p.percent) ? Math.round(p.percent) : 0;
  setPercent(percent);
  // A repair reports through the same event; its label stays.
  if (label() !== LABELS.repairing) setLabel(LABELS.downloading);
  if (p.current && p.total) {
    let line = `Fichier ${p.current}/${p.total}`;
    if (p.current_file) line += ` - ${p.current_file}`;
    setText(el.fileProgress, line);
  }
  setText(el.speedInfo, [p.speed, p.eta].filter((part) => part).join(" • "));
}

export async function checkClientStatus() {
  console.log("[checkClientStatus] Début de la vérification...");
  console.log("[checkClientStatus] playButtonText existe:", Boolean(el.playButtonText));
  console.log("[checkClientStatus] playButton existe:", Boolean(el.playButton));
  if (!el.playButtonText) {
    console.error("[checkClientStatus] playButtonText n'existe pas!");
    return;
  }
  try {
    console.log("[checkClientStatus] Appel de check_client...");
    const status = await invoke("check_client");
    console.log("[checkClientStatus] Réponse reçue:", status);
    console.log("Statut reçu:", status);
    if (status?.installed === true) {
      try {
        if ((await invoke("check_updates")) === true) {
          await logUpdateDiagnostics();
          console.log("Mises à jour disponibles, affichage bouton METTRE À JOUR");
          setLabel(LABELS.update);
        } else {
          setLabel(LABELS.play);
        }
      } catch (error) {
        console.warn("check_updates échoué, affichage JOUER:", error);
        setLabel(LABELS.play);
      }
      setButtonEnabled(true);
    } else {
      console.log("Client non installé, affichage bouton INSTALLER");
      setLabel(LABELS.install);
      setButtonEnabled(true);
    }
  } catch (error) {
    console.error("Erreur vérification client:", error);
    console.error("Détails de l'erreur:", error?.message ?? error);
    setLabel(LABELS.error);
    setButtonEnabled(false);
  }
}

async function logUpdateDiagnostics() {
  try {
    const details = await invoke("get_update_details");
    console.log("[Diagnostic MAJ] Dossier du jeu:", details?.exe_dir);
    console.log("[Diagnostic MAJ] Fichiers à télécharger/mettre à jour:", details?.to_download);
    console.log("[Diagnostic MAJ] Fichiers à supprimer:", details?.to_delete);
  } catch (error) {
    console.warn("[Diagnostic MAJ] get_update_details a échoué:", error);
  }
  try {
    const report = await invoke("get_manifest_debug");
    console.log("[Diagnostic manifest]", JSON.stringify(report, null, 2));
    if (report?.remote_ok === false) {
      console.error("[Diagnostic manifest] Manifest distant NON lu:", report.remote_error);
    }
    if (report?.local_ok === false) {
      console.warn(
        "[Diagnostic manifest] Manifest local NON lu:",
        report.local_error,
        "→",
        report.local_path_tried,
      );
    }
    (report?.first_checks ?? []).forEach((check, index) => {
      const actual = check.actual_size ?? "N/A";
      const tried = (check.tried ?? []).join(", ");
      console.log(
        `[Diagnostic manifest] Fichier ${index + 1}: ${check.path} attendu=${check.expected_size} ` +
          `trouvé=${check.found} taille_réelle=${actual} chemins_testés=${tried}`,
      );
    });
  } catch (error) {
    console.warn("[Diagnostic manifest] get_manifest_debug a échoué:", error);
  }
}

// Resolves to PAUSED when the player paused the download.
function downloadRoutine(command, logText, alertPrefix) {
  const routine = async () => {
    pausedRoutine = null;
    setButtonEnabled(false);
    setLabel(LABELS.downloading);
    setProgressVisible(true);
    setPercent(0);
    setText(el.fileProgress, "");
    setText(el.speedInfo, "");
    setPauseOffered(true);
    try {
      await invoke(command);
      setPauseOffered(false);
      setProgressVisible(false);
      setButtonEnabled(true);
      await checkClientStatus();
    } catch (error) {
      if (error === PAUSED_TEXT) {
        showPaused(routine);
        return PAUSED;
      }
      console.error(logText, error);
      setPauseOffered(false);
      setLabel(LABELS.error);
      setProgressVisible(false);
      setButtonEnabled(true);
      window.alert(`${alertPrefix}${error}`);
    }
  };
  return routine;
}

export const runInstall = downloadRoutine(
  "install_client",
  "Erreur installation:",
  "Erreur lors de l'installation: ",
);

export const runUpdate = downloadRoutine(
  "update_client",
  "Erreur mise à jour:",
  "Erreur lors de la mise à jour: ",
);

// "3 fichiers vérifiés", "1 fichier réparé".
function countText(count, noun, participle) {
  const plural = count > 1 ? "s" : "";
  return `${count} ${noun}${plural} ${participle}${plural}`;
}

const REPAIR_LIST_LIMIT = 10;

export function repairSummary(report) {
  const checked = Number(report?.checked ?? 0);
  const repaired = Array.isArray(report?.repaired) ? report.repaired : [];
  const head = `Réparation terminée : ${countText(checked, "fichier", "vérifié")}`;
  if (repaired.length === 0) return `${head}, aucun n'était abîmé ou manquant.`;
  const shown = repaired.slice(0, REPAIR_LIST_LIMIT).join("\n");
  const more = repaired.length - REPAIR_LIST_LIMIT;
  const tail = more > 0 ? `\net ${more} autre${more > 1 ? "s" : ""}` : "";
  return `${head}, ${countText(repaired.length, "fichier", "réparé")} :\n${shown}${tail}`;
}

export async function runRepair() {
  if (!repairAllowed(label())) return;
  return repairRoutine();
}

async function repairRoutine() {
  pausedRoutine = null;
  setButtonEnabled(false);
  setLabel(LABELS.repairing);
  setProgressVisible(true);
  setPercent(0);
  setText(el.fileProgress, "");
  setText(el.speedInfo, "");
  setPauseOffered(true);
  let message;
  try {
    const report = await invoke("repair_client");
    console.log("Réparation terminée:", report);
    message = repairSummary(report);
  } catch (error) {
    if (error === PAUSED_TEXT) {
      showPaused(repairRoutine);
      return PAUSED;
    }
    console.error("Erreur réparation:", error);
    message = `Erreur lors de la réparation: ${error}`;
  }
  setPauseOffered(false);
  setProgressVisible(false);
  window.alert(message);
  setLabel(LABELS.loading);
  await checkClientStatus();
}

export async function runPlay() {
  setButtonEnabled(false);
  setLabel(LABELS.launching);
  try {
    if ((await invoke("check_updates")) === true) {
      console.log("Mises à jour disponibles, mise à jour puis lancement");
      // A failed update has already told the player; the game starts all the same. A paused
      // one waits for the player to go on.
      if ((await runUpdate()) === PAUSED) return;
    }
    setLabel(LABELS.launching);
    await invoke("launch_game");
    setTimeout(() => {
      closeWindow().catch((error) => console.error("Erreur fermeture fenêtre:", error));
    }, CLOSE_AFTER_LAUNCH_MS);
  } catch (error) {
    console.error("Erreur lancement:", error);
    setLabel(LABELS.play);
    setButtonEnabled(true);
    window.alert(`Erreur lors du lancement: ${error}`);
  }
}

// "2,5" or "2.5" Mo/s as bytes per second; empty or 0: no limit; null when it is no such number.
export function parseSpeedLimit(text) {
  const trimmed = String(text ?? "").trim().replace(",", ".");
  if (trimmed === "") return 0;
  if (!/^\d+(\.\d*)?$|^\.\d+$/.test(trimmed)) return null;
  const bytes = Math.round(Number(trimmed) * BYTES_PER_MO);
  return Number.isSafeInteger(bytes) ? bytes : null;
}

// Bytes per second as the field shows them: "2,5", or empty for no limit.
export function speedLimitText(bytesPerSecond) {
  if (!bytesPerSecond) return "";
  return String(Math.round((bytesPerSecond / BYTES_PER_MO) * 1000) / 1000).replace(".", ",");
}

let shownSpeedLimit = 0;

function showSpeedLimit(bytesPerSecond) {
  shownSpeedLimit = bytesPerSecond;
  if (el.speedLimitInput) el.speedLimitInput.value = speedLimitText(bytesPerSecond);
}

export async function loadSpeedLimit() {
  try {
    const limit = await invoke("get_download_limit");
    showSpeedLimit(Number.isSafeInteger(limit) && limit > 0 ? limit : 0);
  } catch (error) {
    console.warn("Lecture de la limite de vitesse:", error);
  }
}

export async function applySpeedLimit() {
  if (!el.speedLimitInput) return;
  const bytesPerSecond = parseSpeedLimit(el.speedLimitInput.value);
  if (bytesPerSecond === null) {
    setText(el.speedLimitMessage, SPEED_LIMIT_HELP);
    return;
  }
  setText(el.speedLimitMessage, "");
  try {
    await invoke("set_download_limit", { bytesPerSecond });
    showSpeedLimit(bytesPerSecond);
  } catch (error) {
    console.error("Erreur limite de vitesse:", error);
    setText(el.speedLimitMessage, String(error));
  }
}

function onSpeedLimitKey(event) {
  if (event.key === "Enter") event.target.blur();
  if (event.key === "Escape") {
    showSpeedLimit(shownSpeedLimit);
    setText(el.speedLimitMessage, "");
    event.target.blur();
  }
}

export function onKeyDown(event) {
  if (event.key === "F12") {
    event.preventDefault();
    invoke("open_devtools").catch(() => {});
    return;
  }
  const reloadChord = (event.ctrlKey || event.metaKey) && (event.key === "r" || event.key === "R");
  if (event.key === "F5" || reloadChord) event.preventDefault();
}

function onContextMenu(event) {
  event.preventDefault();
}

export async function startBackgroundVideo(video, importModule = () => import("./vanilla_bg.js")) {
  let url = DEFAULT_VIDEO_URL;
  try {
    const module = await importModule();
    if (module?.default) url = module.default;
  } catch {
    console.warn("[launcher] Vidéo assets non trouvée, utilisation de /vanilla_bg.mp4");
  }
  let source = video.querySelector("source");
  if (!source) source = video.appendChild(video.ownerDocument.createElement("source"));
  source.src = url;
  source.type = "video/mp4";
  try {
    video.load();
    video.muted = true;
    video.playsInline = true;
    video.setAttribute("playsinline", "");
    Promise.resolve(video.play()).catch((error) => {
      console.warn("[launcher] Lecture vidéo fond:", error);
    });
  } catch (error) {
    console.warn("[launcher] Lecture vidéo fond:", error);
  }
}

// A video nobody can see still costs a core: it stops while the page is hidden (window
// minimised or covered by the system) and goes on from the same frame when it shows again.
// Only a pause made here is undone here, so the page stays free to stop the video itself.
export function pauseVideoWhileHidden(video, doc = video.ownerDocument) {
  let pausedByUs = false;
  const follow = () => {
    if (doc.visibilityState === "hidden") {
      if (!video.paused) {
        video.pause();
        pausedByUs = true;
      }
    } else if (pausedByUs) {
      pausedByUs = false;
      Promise.resolve(video.play()).catch((error) => {
        console.warn("[launcher] Lecture vidéo fond:", error);
      });
    }
  };
  doc.addEventListener("visibilitychange", follow);
  return follow;
}

async function subscribeToProgress() {
  console.log("[listen] Configuration de l'écoute install-progress...");
  try {
    await listen("install-progress", (event) => {
      console.log("[listen] Événement install-progress reçu:", event);
      showProgress(event?.payload);
    });
    console.log("[listen] Écoute install-progress configurée avec succès");
  } catch (error) {
    console.error("[listen] Erreur lors de la configuration de l'écoute:", error);
    console.error("[listen] Stack:", error?.stack);
  }
}

// True when the launcher is being replaced and start-up must stop here.
async function offerLauncherUpdate() {
  try {
    const update = await checkLauncherUpdate();
    if (!update) return false;
    const accepted = window.confirm(
      `Une nouvelle version du launcher (${update.version}) est disponible.\n\n` +
        "Mettre à jour maintenant ?",
    );
    if (!accepted) return false;

    setLabel(LABELS.launcherUpdate);
    setProgressVisible(true);
    let received = 0;
    let expected = 0;
    await downloadAndInstallUpdate(update, (message) => {
      const data = message?.data ?? {};
      if (message?.event === "Started" && data.contentLength) expected = data.contentLength;
      if (message?.event === "Progress" && data.chunkLength) received += data.chunkLength;
      if (expected > 0) setPercent(Math.min(100, Math.round((received / expected) * 100)));
    });
    await restartLauncher();
    return true;
  } catch (error) {
    console.warn("[launcher] Vérification mise à jour launcher:", error);
    setProgressVisible(false);
    return false;
  }
}

function wireLink(button, url, name, clickLog, openedLog) {
  button.addEventListener("click", async () => {
    if (clickLog) console.log(clickLog);
    try {
      await invoke("open_url", { url });
      if (openedLog) console.log(openedLog);
    } catch (error) {
      console.error(`Erreur ouverture ${name}:`, error);
    }
  });
}

function wireButtons() {
  el.minimizeBtn?.addEventListener("click", () => {
    minimizeWindow().catch((error) => console.error("Erreur réduction fenêtre:", error));
  });
  el.closeBtn?.addEventListener("click", () => {
    closeWindow().catch((error) => console.error("Erreur fermeture fenêtre:", error));
  });
  if (el.discordButton) {
    wireLink(el.discordButton, links.discord, "Discord", "Clic sur Discord", "URL Discord ouverte");
  } else {
    console.error("Bouton Discord non trouvé!");
  }
  if (el.donateButton) wireLink(el.donateButton, links.donate, "don");
  el.repairButton?.addEventListener("click", () => {
    console.log("Clic sur Réparer le client");
    return runRepair();
  });
  if (el.voteButton) {
    wireLink(el.voteButton, links.vote, "Vote", "Clic sur Vote", "URL Vote ouverte");
  } else {
    console.error("Bouton Vote non trouvé!");
  }
  if (el.playButton) {
    el.playButton.addEventListener("click", onMainButtonClick);
  } else {
    console.error("Bouton Play non trouvé!");
  }
  if (el.newsText) routeNewsLinks(el.newsText);
  el.pauseButton?.addEventListener("click", () => {
    console.log("Clic sur Pause");
    return pauseDownload();
  });
  el.speedLimitInput?.addEventListener("change", () => applySpeedLimit());
  el.speedLimitInput?.addEventListener("keydown", onSpeedLimitKey);
}

export async function startLauncher(doc = document) {
  console.log("Initialisation du launcher...");
  doc.addEventListener("keydown", onKeyDown, true);
  doc.addEventListener("contextmenu", onContextMenu, true);

  const video = doc.getElementById("bgVideo");
  if (video) {
    await startBackgroundVideo(video);
    pauseVideoWhileHidden(video, doc);
  }

  lookupElements(doc);
  console.log("Éléments trouvés:", {
    playButton: Boolean(el.playButton),
    discordButton: Boolean(el.discordButton),
    voteButton: Boolean(el.voteButton),
    newsText: Boolean(el.newsText),
  });

  await subscribeToProgress();
  if (await offerLauncherUpdate()) return;

  wireButtons();
  await pause(STATUS_CHECK_DELAY_MS);
  console.log("Début de la vérification du client...");
  await checkClientStatus();
  console.log("Début du chargement des news...");
  await loadNews({
    newsText: el.newsText,
    serverPlayers: el.serverPlayers,
    serverCharacters: el.serverCharacters,
  });
  await loadSpeedLimit();
}
