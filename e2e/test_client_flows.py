"""What a player does, through the real window, against a distribution server published with the
operators' tool and served with their site rules: the commands' answers, install, update, news
and play."""

import contextlib
import json
import os

import webdriver
from distribution import Distribution
from harness import Skip, wait_for

# Stand-ins for the game. Wow.exe says where it was started from; a Wow.exe without the exec
# bit (as every downloaded file is) goes through wine, whose stand-in says the same and what it
# was given.
GAME = b'#!/bin/sh\necho "Wow.exe $(pwd)" >> "$VORTELUND_GAME_LOG"\n'
WINE = '#!/bin/sh\necho "wine $(pwd) $*" >> "$VORTELUND_GAME_LOG"\n'

NEWS = """Real players online: 128
Characters in world: 342

|cffffd100Actu Serveur :|r
## Bienvenue sur Vortelund
Le royaume est ouvert à tous les aventuriers.

## Maintenance
Redémarrage prévu |cffff4040jeudi à 6 h|r.
"""

PROGRESS_MEMBERS = ["percent", "file_percent", "current", "total", "current_file", "speed", "eta"]


def json_text(value):
    """A value as the page's JSON.stringify writes it."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Player:
    """A player's launcher folder. The launcher in it is started through a wrapper of the same
    name that records its exit status, and finds a stand-in wine first on its PATH."""

    def __init__(self, e2e):
        self.e2e = e2e
        self.folder = e2e.launcher_folder()
        self.game_log = os.path.join(e2e.test_dir, "game.log")
        self.exit_log = os.path.join(e2e.test_dir, "launcher-exits.log")
        launcher = os.path.join(self.folder, e2e.launcher_name)
        os.rename(launcher, launcher + ".bin")
        self._script(launcher, f'#!/bin/sh\n"{launcher}.bin" "$@"\necho $? >> "{self.exit_log}"\n')
        self.bin = os.path.join(e2e.test_dir, "bin")
        self._script(os.path.join(self.bin, "wine"), WINE)

    @staticmethod
    def _script(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def launch(self):
        launcher = self.e2e.launch(self.folder, PATH=self.bin + os.pathsep + os.environ["PATH"],
                                   VORTELUND_GAME_LOG=self.game_log)
        # The page subscribes before its status check: once that has set the label, a listener
        # added now runs after the page's own, so it sees what the page painted.
        wait_for_page(launcher, "document.getElementById('playButtonText').textContent !== "
                                "'Chargement...'", "end of the status check")
        ok = launcher.session.execute_async(RECORD_PAGE, timeout=30)
        assert ok is True, f"cannot listen to install-progress: {ok}"
        return launcher

    def path(self, relative):
        return os.path.join(self.folder, relative)

    def read(self, relative):
        with open(self.path(relative), "rb") as f:
            return f.read()

    def _lines(self, path):
        with contextlib.suppress(OSError), open(path) as f:
            return f.read().splitlines()
        return []

    def game_starts(self):
        return self._lines(self.game_log)

    def exits(self):
        return self._lines(self.exit_log)


# Records every install-progress event with what the page painted for it, and takes the page's
# alerts instead of blocking on them.
RECORD_PAGE = """
    const done = arguments[arguments.length - 1];
    const text = (id) => document.getElementById(id).textContent;
    window.__progress = [];
    window.__alerts = [];
    window.alert = (message) => window.__alerts.push(String(message));
    window.__launcher.listen('install-progress', (event) => {
      window.__progress.push(JSON.stringify({ payload: event.payload, painted: {
        label: text('playButtonText'), percent: text('percentText'),
        bar: document.getElementById('progressBar').value,
        file: text('fileProgress'), speed: text('speedInfo'),
        shown: getComputedStyle(document.getElementById('progressContainer')).display,
        disabled: document.getElementById('playButton').disabled } }));
    }).then(() => done(true), (error) => done(String(error)));"""


def wait_for_page(launcher, condition, what, timeout=60):
    """Waits until the JavaScript expression `condition` is true in the page; gives up early
    when the page shows a failure while it waits: an alert, or the main button turning to
    ERREUR. What the page showed before the wait (a repair's summary the caller has read, a
    failure it is retrying) is no reason to stop: the page has not yet moved on from it."""
    state = {}
    before = {}

    def settled():
        state.update(launcher.session.execute(f"""return {{ met: Boolean({condition}),
            label: document.getElementById('playButtonText').textContent,
            alerts: window.__alerts || [] }};"""))
        before.setdefault("alerts", len(state["alerts"]))
        if state["label"] != "ERREUR":
            before["label_left_error"] = True
        new_error = state["label"] == "ERREUR" and before.get("label_left_error", False)
        return state["met"] or new_error or len(state["alerts"]) > before["alerts"]

    with contextlib.suppress(AssertionError):
        wait_for(settled, timeout)
    assert state["met"], (f"no {what}; the main button reads "
                          f"{state['label']!r}, alerts: {state['alerts']}")


def wait_for_label(launcher, label, timeout=60):
    wait_for_page(launcher, f"document.getElementById('playButtonText').textContent === "
                            f"{json.dumps(label)}", f"label {label!r}", timeout)


def screenshot_when_painted(e2e, launcher, label):
    """A picture of the window once the page's last changes have reached the screen."""
    launcher.session.execute_async("""const done = arguments[0];
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));""")
    launcher.screenshot(e2e.screenshot_path(label))


def click(launcher, element_id):
    launcher.session.click(launcher.session.find(f"#{element_id}"))


def progress_records(launcher):
    records = launcher.session.execute("return window.__progress.splice(0);")
    return [json.loads(record) for record in records]


def check_progress(records, paths, what):
    """The events of one download, in the order the page received them, and what it painted."""
    payloads = [record["payload"] for record in records]
    assert payloads, f"no install-progress event reached the page during the {what}"
    for payload in payloads:
        assert list(payload) == PROGRESS_MEMBERS, payload
        assert 1 <= payload["current"] <= len(paths), (payload, paths)
        assert payload["total"] == len(paths), (payload, paths)
        assert payload["current_file"] == paths[payload["current"] - 1], (payload, paths)
    currents = [p["current"] for p in payloads]
    percents = [p["percent"] for p in payloads]
    # Several files download at once: each report names the first file not yet complete.
    assert currents == sorted(currents), f"files out of order in the {what}: {currents}"
    assert percents == sorted(percents), f"percentages going back in the {what}: {percents}"
    last = payloads[-1]
    assert (last["percent"], last["file_percent"], last["eta"]) == (100, 100, "ETA: --"), last
    for record in records:
        p = record["payload"]
        expected = {"label": "Téléchargement...", "percent": f"{p['percent']}%",
                    "bar": p["percent"], "file": f"Fichier {p['current']}/{p['total']} - "
                                                 f"{p['current_file']}",
                    "speed": " • ".join(part for part in (p["speed"], p["eta"]) if part),
                    "shown": "flex", "disabled": True}
        assert record["painted"] == expected, (f"the page painted {record['painted']} "
                                               f"for {p} in the {what}")


def check_installed(player, files, manifest):
    for relative, content in files.items():
        assert os.path.isfile(player.path(relative)), f"{relative} was not installed"
        assert player.read(relative) == content, f"{relative} differs from the published file"
    assert player.read("old-manifest.json").decode() == manifest, \
        "old-manifest.json is not the published new-manifest.json"


def close_from_the_page(player, launcher, exits_before):
    """The page's close button ends the launcher with status 0."""
    with contextlib.suppress(webdriver.WebDriverError, OSError):
        click(launcher, "closeBtn")
    wait_for(lambda: len(player.exits()) > exits_before, 30, what="the launcher to end")
    assert player.exits()[exits_before:] == ["0"], f"launcher exit statuses: {player.exits()}"
    launcher.close()


def build_setting(e2e, name):
    with open(os.path.join(e2e.build_dir, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise AssertionError(f"{name} is not in the build's cache")


def test_commands_answer_through_the_window(e2e):
    dist = Distribution(e2e)
    published = {"Data/a.MPQ": b"aaaaa", "Data/b.MPQ": b"bbbbbbb", "Wow.exe": GAME,
                 "Interface/AddOns/Vortelund/Vortelund.toc": b"## Title: Vortelund\n"}
    for relative, content in published.items():
        dist.write(relative, content)
    manifest = json.loads(dist.publish("20250301"))
    assert list(manifest) == ["_version", "lastUpdate", "files"], manifest
    dist.write_news(NEWS)
    dist.serve()

    player = Player(e2e)
    # Installed, except an untracked file, which never makes an update due.
    for relative in ("Data/a.MPQ", "Data/b.MPQ", "Wow.exe"):
        os.makedirs(os.path.dirname(player.path(relative)), exist_ok=True)
        with open(player.path(relative), "wb") as f:
            f.write(published[relative])
    os.chmod(player.path("Wow.exe"), 0o755)
    launcher = player.launch()
    folder = player.folder
    assert launcher.invoke("check_updates") == (True, "false")

    os.remove(player.path("Data/b.MPQ"))
    stored = dict(manifest, files=dict(manifest["files"],
                                       **{"Data/old.MPQ": {"hash": "x", "size": 3}}))
    with open(player.path("old-manifest.json"), "w") as f:
        json.dump(stored, f)
    assert launcher.invoke("check_updates") == (True, "true")
    assert launcher.invoke("get_update_details") == (True, json_text({
        "exe_dir": folder, "to_download": ["Data/b.MPQ"], "to_delete": ["Data/old.MPQ"]}))

    def first_check(relative, found):
        size = len(published[relative])
        return {"actual_size": size if found else None, "expected_size": size, "found": found,
                "path": relative, "tried": [os.path.join(folder, relative)]}

    assert launcher.invoke("get_manifest_debug") == (True, json_text({
        "remote_ok": True, "remote_error": None, "local_ok": False,
        "local_error": "Fichier local absent",
        "local_path_tried": os.path.join(folder, "required-manifest.json"),
        "first_checks": [first_check("Data/a.MPQ", True), first_check("Data/b.MPQ", False),
                         first_check("Wow.exe", True)]}))

    ok, news = launcher.invoke("read_news")
    assert ok and json.loads(news) == NEWS, news

    assert launcher.invoke("launch_game") == (True, "null")
    wait_for(player.game_starts, 15, what="the stand-in game to start")
    assert player.game_starts() == [f"Wow.exe {folder}"]
    os.remove(player.path("Wow.exe"))
    assert launcher.invoke("launch_game") == (False, json_text(
        f"Impossible de lancer le jeu: fichier introuvable ({folder}/Wow.exe)"))

    assert launcher.invoke("open_url", {"url": "https://vote.example/page?x=1"}) == (True, "null")
    ok, refused = launcher.invoke("open_url", {"url": "file:///etc/passwd"})
    assert not ok and json.loads(refused).startswith("Erreur ouverture URL: "), refused
    opened = ["https://vote.example/page?x=1"]
    for button, setting in (("voteButton", "LAUNCHER_VOTE_URL"),
                            ("discordButton", "LAUNCHER_DISCORD_URL"),
                            ("donateButton", "LAUNCHER_DONATE_URL")):
        click(launcher, button)
        opened.append(build_setting(e2e, setting))
        wait_for(lambda: len(e2e.opened_urls()) >= len(opened), 15,
                 what=f"{button} to reach the URL opener")
    assert e2e.opened_urls() == opened


def test_install_update_and_play_as_a_player(e2e):
    dist = Distribution(e2e)
    first = {
        "Data/common.MPQ": os.urandom(3 << 20),
        "Data/frFR/locale-frFR.MPQ": os.urandom(1 << 20),
        "Data/patch.MPQ": os.urandom(1 << 20),
        "Interface/AddOns/Vortelund/Vortelund.toc": b"## Title: Vortelund\n",
        "WTF/Config.wtf": b'SET realmList "127.0.0.1"\n',
        "Wow.exe": GAME,
        "news.md": b"never installed\n",
    }
    for relative, content in first.items():
        dist.write(relative, content)
    manifest = dist.publish("1")
    dist.write_news(NEWS)
    # Slow enough to watch the download (about 5 s for the install).
    dist.serve(limit_rate="1m")
    installed = {k: v for k, v in first.items() if k != "news.md"}

    player = Player(e2e)
    launcher = player.launch()
    wait_for_label(launcher, "INSTALLER")
    click(launcher, "playButton")
    wait_for_page(launcher, "window.__progress.some((r) => { const p = JSON.parse(r).payload; "
                            "return p.percent >= 20 && p.percent < 80; })",
                  "install progress")
    screenshot_when_painted(e2e, launcher, "install-in-progress")
    wait_for_label(launcher, "JOUER", timeout=120)
    check_progress(progress_records(launcher), sorted(installed), "install")
    after = launcher.session.execute("""return [
        getComputedStyle(document.getElementById('progressContainer')).display,
        document.getElementById('playButton').disabled];""")
    assert after == ["none", False], f"after the install (progress display, disabled): {after}"
    check_installed(player, installed, manifest)
    assert not os.path.exists(player.path("news.md")), "news.md was installed"
    assert player.read("required-manifest.json").decode() == \
        dist.manifest_text("required-manifest.json")

    # F5 and Ctrl+R reach the page and reload nothing.
    session = launcher.session
    session.execute("""window.__survivor = 'still here'; window.__keys = [];
        window.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));""")
    session.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": "\ue035"}, {"type": "keyUp", "value": "\ue035"},
        {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "r"},
        {"type": "keyUp", "value": "r"}, {"type": "keyUp", "value": "\ue009"}]}]})
    session.call("DELETE", "/actions")
    survivor, keys = session.execute("return [window.__survivor, window.__keys];")
    assert survivor == "still here", "the page was reloaded by F5 or Ctrl+R"
    assert [k for k in keys if k[0] in ("F5", "r")] == [["F5", True], ["r", True]], keys
    assert launcher.invoke("check_updates") == (True, "false")
    close_from_the_page(player, launcher, 0)

    # The server publishes a new client: a tracked file changes, one is added, one is dropped,
    # and an untracked file changes, which updates leave alone.
    dist.write("Data/patch.MPQ", os.urandom(3 << 19))
    dist.write("Data/patch-2.MPQ", os.urandom(1 << 19))
    dist.remove("Data/frFR/locale-frFR.MPQ")
    dist.write("WTF/Config.wtf", b'SET realmList "elsewhere"\n')
    manifest = dist.publish("2")

    launcher = player.launch()
    wait_for_label(launcher, "METTRE À JOUR")
    click(launcher, "playButton")
    wait_for_label(launcher, "JOUER", timeout=120)
    check_progress(progress_records(launcher), ["Data/patch-2.MPQ", "Data/patch.MPQ"], "update")
    published = dist.client_files()
    tracked = {k: v for k, v in published.items() if k.startswith("Data/") or k == "Wow.exe"}
    check_installed(player, tracked, manifest)
    assert not os.path.exists(player.path("Data/frFR/locale-frFR.MPQ")), \
        "the update kept a file the server dropped"
    assert player.read("WTF/Config.wtf") == first["WTF/Config.wtf"], \
        "the update rewrote an untracked file"

    wait_for_page(launcher, "document.getElementById('newsText').textContent !== "
                            "'Chargement des actualités...'", "news")
    session = launcher.session
    shown = session.execute("""const news = document.getElementById('newsText');
        return { players: document.getElementById('serverPlayers').textContent,
                 characters: document.getElementById('serverCharacters').textContent,
                 headings: [...news.querySelectorAll('h2')].map((h) => h.textContent),
                 coloured: [...news.querySelectorAll('span')].map(
                     (s) => [s.textContent, getComputedStyle(s).color]),
                 text: news.textContent };""")
    assert shown["players"] == "Vrais joueurs : 128", shown
    assert shown["characters"] == "Personnages en jeu : 342", shown
    assert shown["headings"] == ["Bienvenue sur Vortelund", "Maintenance"], shown
    assert shown["coloured"] == [["jeudi à 6 h", "rgb(255, 64, 64)"]], shown
    assert "Le royaume est ouvert à tous les aventuriers." in shown["text"], shown
    screenshot_when_painted(e2e, launcher, "play-with-news")

    # JOUER starts the game (the downloaded Wow.exe, through wine) and the window closes.
    click(launcher, "playButton")
    wait_for(player.game_starts, 30, what="the game to start")
    wait_for(lambda: player.exits()[1:], 30, what="the launcher to end after starting the game")
    assert player.exits() == ["0", "0"], f"launcher exit statuses: {player.exits()}"
    folder = player.folder
    assert player.game_starts() == [f"wine {folder} {folder}/Wow.exe"], player.game_starts()


def test_a_signed_server_installs_and_a_tampered_file_or_manifest_is_refused(e2e):
    if not e2e.manifest_pubkey:
        raise Skip("the launcher under test reads unsigned manifests")
    dist = Distribution(e2e)
    files = {"Data/common.MPQ": os.urandom(1 << 20), "Wow.exe": GAME}
    for relative, content in files.items():
        dist.write(relative, content)
    dist.publish("1")
    dist.serve()
    folder = e2e.launcher_folder()
    launcher = e2e.launch(folder)

    # Someone with access to the server's files changes the game after publication: same size,
    # other bytes. The install stops at that file; nothing of it is left.
    dist.write("Wow.exe", GAME.replace(b"echo", b"eval"))
    ok, error = launcher.invoke("install_client", timeout=120)
    assert not ok and json.loads(error) == (
        "Empreinte SHA-256 incorrecte pour Wow.exe: le fichier reçu n'est pas celui du manifest "
        "signé, il est refusé"), error
    assert not os.path.exists(os.path.join(folder, "Wow.exe"))
    assert not os.path.exists(os.path.join(folder, "Wow.part"))

    # An edited manifest no longer matches its signature: nothing is read from it.
    dist.write("Wow.exe", GAME)
    with open(os.path.join(dist.client, "install-manifest.json"), "a") as f:
        f.write(" ")
    ok, error = launcher.invoke("install_client", timeout=120)
    assert not ok and json.loads(error).startswith("Signature du manifest refusée ("), error

    # The published state again: the install completes.
    dist.publish("1")
    assert launcher.invoke("install_client", timeout=120) == (True, "null")
    with open(os.path.join(folder, "Wow.exe"), "rb") as f:
        assert f.read() == GAME
    with open(os.path.join(folder, "old-manifest.json")) as f:
        assert f.read() == dist.manifest_text()


def test_repair_as_a_player(e2e):
    if not e2e.manifest_pubkey:
        raise Skip("the launcher under test reads unsigned manifests")
    dist = Distribution(e2e)
    files = {
        "Data/common.MPQ": os.urandom(4 << 20),
        "Data/patch.MPQ": os.urandom(1 << 20),
        "Interface/AddOns/Vortelund/Vortelund.toc": b"## Title: Vortelund\n",
        "Wow.exe": GAME,
    }
    for relative, content in files.items():
        dist.write(relative, content)
    dist.publish("1")
    dist.serve(limit_rate="2m")

    player = Player(e2e)
    launcher = player.launch()
    assert launcher.invoke("install_client", timeout=120) == (True, "null")
    launcher.close()

    # A disk error flips bytes in an archive (same size) and the player deletes another one.
    damaged = bytearray(files["Data/common.MPQ"])
    damaged[3 << 20] ^= 0xFF
    with open(player.path("Data/common.MPQ"), "wb") as f:
        f.write(damaged)
    os.remove(player.path("Data/patch.MPQ"))

    # The missing archive is a tracked file: the status check offers an update, and the repair
    # button is there all the same.
    launcher = player.launch()
    wait_for_label(launcher, "METTRE À JOUR")
    assert launcher.session.execute(
        "return document.getElementById('repairButton').disabled;") is False
    click(launcher, "repairButton")
    wait_for_page(launcher, "window.__alerts.length > 0", "repair result", timeout=120)
    alerts = launcher.session.execute("return window.__alerts;")
    assert alerts == ["Réparation terminée : 4 fichiers vérifiés, 2 fichiers réparés :\n"
                      "Data/common.MPQ\nData/patch.MPQ"], alerts
    for relative, content in files.items():
        assert player.read(relative) == content, f"{relative} differs after the repair"
    records = progress_records(launcher)
    assert records, "no install-progress event reached the page during the repair"
    # The check is shown as a check, not as a download at the speed of the hashing.
    assert any(r["painted"]["speed"] == "Vérification des fichiers" for r in records), records
    for record in records:
        painted = record["painted"]
        assert (painted["label"], painted["shown"], painted["disabled"]) == \
            ("Réparation...", "flex", True), painted
    wait_for_label(launcher, "JOUER")
    assert launcher.session.execute(
        "return document.getElementById('repairButton').disabled;") is False
