"""The real vortelund-launcher.exe under wine, driven through --headless against the test nginx,
reached as https://localhost (under wine a certificate fails the name check of an address).

Run by e2e/run.py --tests e2e/windows inside a wine session (scripts/lib/wine-session.sh: the
prefix, its wineserver, a display, and wine's browser pointed at a recorder). Each start of a
Windows program costs seconds, so each test keeps one launcher session for as long as it reads
well. The stand-in program (tests/windows/stand_in.cpp) is the game and the tasklist here."""

import json
import os
import shutil
import time

from distribution import Distribution
from harness import wait_for
from test_headless import Headless, check_install_progress, client_on_disk

PROGRAM_FILES_TEXT = ("Veuillez déplacer le launcher hors de C:\\Program Files (ex. C:\\Games ou "
                      "votre dossier utilisateur). L’installation et les mises à jour y sont "
                      "bloquées.")
GAME_RUNNING_TEXT = "Veuillez fermer World of Warcraft"


def windows_path(path):
    """The path as a Windows program names it: wine's drive Z: is the whole file system, C: the
    prefix's drive_c."""
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    if path == drive_c or path.startswith(drive_c + "/"):
        return "C:" + path[len(drive_c):].replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


def wine_env(**extra):
    """The wine session's environment for a launcher: no recorder of the window's links, so the
    shell's handler really runs."""
    env = {k: v for k, v in os.environ.items() if k != "LAUNCHER_TEST_URL_LOG"}
    env.update(extra)
    return env


def start(e2e, folder, **env):
    return Headless(e2e, folder, ["wine", windows_path(os.path.join(folder, e2e.launcher_name))],
                    wine_env(**env))


def read_lines(file):
    try:
        with open(file, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def stand_in_bytes(e2e):
    with open(e2e.stand_in, "rb") as f:
        return f.read()


def test_install_update_news_game_and_links(e2e):
    dist = Distribution(e2e)
    first = {
        "Data/common.MPQ": os.urandom(1 << 20),
        "Data/old.MPQ": os.urandom(50_000),
        "Data/patch.MPQ": os.urandom(300_000),
        "Wow.exe": stand_in_bytes(e2e),
    }
    for relative, content in first.items():
        dist.write(relative, content)
    dist.publish("1")
    dist.write_news("Bonjour\n")
    server = dist.serve()
    folder = e2e.launcher_folder()
    record = os.path.join(e2e.test_dir, "game.txt")
    opened = os.path.join(e2e.test_dir, "opened-urls.txt")
    launcher = start(e2e, folder, VL_RECORD=windows_path(record), VL_OPENED_URLS=opened)

    answer, _ = launcher.call({"id": 1, "invoke": "check_client"})
    assert answer == {"id": 1, "ok": {"installed": False, "first_install": True,
                                      "install_dir": windows_path(folder)}}, answer
    answer, others = launcher.call({"id": 2, "listen": "install-progress"})
    assert answer["ok"] and not others, (answer, others)
    answer, events = launcher.call({"id": 3, "invoke": "install_client"})
    assert answer == {"id": 3, "ok": None}, answer
    check_install_progress(events, sorted(first))
    assert client_on_disk(folder, first) == first
    answer, _ = launcher.call({"id": 4, "invoke": "check_client"})
    assert answer["ok"]["installed"] is True, answer

    # An update that changes, adds and drops files.
    dist.remove("Data/old.MPQ")
    dist.write("Data/patch.MPQ", os.urandom(200_000))
    dist.write("Data/patch-2.MPQ", os.urandom(100_000))
    dist.publish("2")
    answer, _ = launcher.call({"id": 5, "invoke": "get_update_details"})
    assert answer == {"id": 5, "ok": {"exe_dir": windows_path(folder),
                                      "to_download": ["Data/patch-2.MPQ", "Data/patch.MPQ"],
                                      "to_delete": ["Data/old.MPQ"]}}, answer
    answer, events = launcher.call({"id": 6, "invoke": "update_client"})
    assert answer == {"id": 6, "ok": None}, answer
    check_install_progress(events, ["Data/patch-2.MPQ", "Data/patch.MPQ"])
    published = dist.client_files()
    assert client_on_disk(folder, published) == published
    assert not os.path.exists(os.path.join(folder, "Data", "old.MPQ"))
    answer, _ = launcher.call({"id": 7, "invoke": "check_updates"})
    assert answer == {"id": 7, "ok": False}, answer

    # The news in the character sets the server names, decoded by the system's code pages; a
    # byte order mark outweighs the header.
    news_rule = "charset utf-8;\n            charset_types text/plain;"
    cases = [
        ("windows-1252", "Été à 20 € – “Vortelund”\n".encode("cp1252"),
         "Été à 20 € – “Vortelund”\n"),
        ("koi8-r", "Привет, игроки\n".encode("koi8_r"), "Привет, игроки\n"),
        ("shift_jis", "こんにちは\n".encode("shift_jis"), "こんにちは\n"),
        ("windows-1252", "\ufeffDéjà UTF-8\n".encode("utf-8"), "Déjà UTF-8\n"),
    ]
    news_file = os.path.join(dist.root, "breaking-news", "index.txt")
    for number, (charset, body, text) in enumerate(cases, start=10):
        server.stop()
        with open(news_file, "wb") as f:
            f.write(body)
        server = dist.serve(site_changes=[(news_rule, f"charset {charset};\n"
                                                      "            charset_types text/plain;")])
        answer, _ = launcher.call({"id": number, "invoke": "read_news"})
        assert answer == {"id": number, "ok": text}, (charset, answer)

    # The game starts from the launcher folder, without arguments.
    answer, _ = launcher.call({"id": 20, "invoke": "launch_game"})
    assert answer == {"id": 20, "ok": None}, answer
    wait_for(lambda: read_lines(record), 30, what="the stand-in game to start")
    assert read_lines(record) == [f"{windows_path(folder)}\t0"]

    # The shell's handler gets http(s) addresses only; wine's browser is the session's recorder.
    answer, _ = launcher.call({"id": 21, "invoke": "open_url",
                               "args": {"url": "https://vote.example/page?x=1&y=é"}})
    assert answer == {"id": 21, "ok": None}, answer
    answer, _ = launcher.call({"id": 22, "invoke": "open_url",
                               "args": {"url": "file:///C:/windows/win.ini"}})
    assert answer["err"].startswith("Erreur ouverture URL: "), answer
    wait_for(lambda: read_lines(opened), 30, what="wine's browser to be asked")
    time.sleep(1)  # a refused address would reach the recorder after the accepted one
    assert read_lines(opened) in (["https://vote.example/page?x=1&y=é"],
                                  ["https://vote.example/page?x=1&y=%C3%A9"]), read_lines(opened)

    status, rest = launcher.finish()
    assert (status, rest) == (0, []), (status, rest)


def test_guards_run_tasklist_and_refuse_program_files(e2e):
    dist = Distribution(e2e)
    dist.write("Data/common.MPQ", os.urandom(10_000))
    dist.publish("1")
    dist.serve()
    prefix = os.environ["WINEPREFIX"]
    folder = os.path.join(prefix, "drive_c", "Program Files", os.path.basename(e2e.test_dir))
    os.makedirs(folder)
    e2e._cleanups.append(lambda: shutil.rmtree(folder, ignore_errors=True))
    shutil.copy2(e2e.launcher, os.path.join(folder, e2e.launcher_name))

    # The stand-in takes the place of wine's tasklist.exe (an empty stub) for this launcher's
    # children only: the override is in their environment.
    system_tasklist = os.path.join(prefix, "drive_c", "windows", "system32", "tasklist.exe")
    saved = system_tasklist + ".vl-e2e"
    os.rename(system_tasklist, saved)
    e2e._cleanups.append(lambda: os.replace(saved, system_tasklist))
    shutil.copyfile(e2e.stand_in, system_tasklist)
    listing = os.path.join(e2e.test_dir, "tasklist.txt")
    record = os.path.join(e2e.test_dir, "tasklist-runs.txt")
    overrides = os.environ.get("WINEDLLOVERRIDES", "")
    launcher = start(e2e, folder, VL_TASKLIST_FILE=windows_path(listing),
                     VL_RECORD=windows_path(record),
                     WINEDLLOVERRIDES=(overrides + ";" if overrides else "") + "tasklist.exe=n")

    answer, _ = launcher.call({"id": 1, "invoke": "check_client"})
    assert answer["ok"]["install_dir"] == windows_path(folder), answer
    assert answer["ok"]["install_dir"].startswith("C:\\Program Files\\"), answer

    # What the guard reads decides; the game's guard comes before the folder's.
    cases = [
        ('"Wow.exe","1234","Console","1","10 000 K"\r\n', GAME_RUNNING_TEXT),
        ('"WOW.EXE","99","Console","1","1 K"\r\n', GAME_RUNNING_TEXT),
        ("Informations : aucune tâche en service ne correspond aux critères.\r\n",
         PROGRAM_FILES_TEXT),
        ("", PROGRAM_FILES_TEXT),
    ]
    for number, (listed, refusal) in enumerate(cases, start=2):
        with open(listing, "w", encoding="utf-8", newline="") as f:
            f.write(listed)
        for command in ("install_client", "update_client"):
            answer, _ = launcher.call({"id": number, "invoke": command})
            assert answer == {"id": number, "err": refusal}, (listed, command, answer)
    runs = read_lines(record)
    assert len(runs) == 2 * len(cases), runs
    assert all(run.endswith('\\tasklist.exe" /FI "IMAGENAME eq Wow.exe" /FO CSV /NH')
               for run in runs), runs
    assert sorted(os.listdir(folder)) == [e2e.launcher_name]
    status, _ = launcher.finish()
    assert status == 0, status


def test_signed_self_update_replaces_the_exe_and_a_tampered_one_is_refused(e2e):
    artifact, version = e2e.next_release()
    dist = Distribution(e2e)
    dist.serve()
    folder = e2e.launcher_folder()
    executable = os.path.join(folder, e2e.launcher_name)
    with open(executable, "rb") as f:
        before = f.read()

    def flip_one_byte(path):
        with open(path, "r+b") as f:
            f.seek(os.path.getsize(path) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x01]))

    launcher = start(e2e, folder)
    served = e2e.publish_launcher(dist.root, artifact, version, alter=flip_one_byte,
                                  platform="windows-x86_64")
    answer, _ = launcher.call({"id": 1, "invoke": "plugin:updater|check"})
    answer, _ = launcher.call({"id": 2, "invoke": "plugin:updater|download_and_install",
                               "args": {"rid": answer["ok"]["rid"], "onEvent": True}})
    assert answer == {"id": 2, "err": "Signature de la mise à jour invalide : le fichier "
                                      "téléchargé n'est pas celui qui a été signé"}, answer
    with open(executable, "rb") as f:
        assert f.read() == before
    assert os.listdir(folder) == [e2e.launcher_name]

    # Signed as published: the launcher hands over to the new file and ends; the new one takes
    # the launcher's name in its folder and starts from there.
    served = e2e.publish_launcher(dist.root, artifact, version, platform="windows-x86_64")
    answer, _ = launcher.call({"id": 3, "invoke": "plugin:updater|check"})
    assert answer["ok"]["version"] == version, answer
    launcher.send({"id": 4, "invoke": "plugin:updater|download_and_install",
                   "args": {"rid": answer["ok"]["rid"], "onEvent": True}})
    lines = []
    while (line := launcher.lines.get(timeout=120)) is not None:
        lines.append(json.loads(line))
    assert launcher.popen.wait(60) == 0
    assert lines[0] == {"id": 4, "channel": {"event": "Started",
                                             "data": {"contentLength": os.path.getsize(served)}}}
    assert lines[-1] == {"id": 4, "channel": {"event": "Finished"}}, lines[-1]
    with open(served, "rb") as f:
        release = f.read()

    def replaced():
        names = os.listdir(folder)
        if names != [e2e.launcher_name]:
            return False
        with open(executable, "rb") as f:
            return f.read() == release
    wait_for(replaced, 60, what=f"the new release in place of the old (seen {os.listdir(folder)})")

    launcher = start(e2e, folder)
    answer, _ = launcher.call({"id": 1, "invoke": "plugin:app|version"})
    assert answer == {"id": 1, "ok": version}, answer
    status, _ = launcher.finish()
    assert status == 0, status
