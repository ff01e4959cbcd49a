"""The whole back end without a window, driven through `--headless` (headless.py), each scenario
against the Linux launcher and against the Windows .exe under wine; the Windows guards against
the .exe alone."""

import json
import os
import re
import shutil
import time

from distribution import Distribution
from harness import Skip, flip_one_byte, launchers, wait_for
from headless import (answer_of, check_install_progress, client_on_disk, forget_player_settings,
                      launcher_kind, read_lines)

PROGRAM_FILES_TEXT = ("Veuillez déplacer le launcher hors de C:\\Program Files (ex. C:\\Games ou "
                      "votre dossier utilisateur). L’installation et les mises à jour y sont "
                      "bloquées.")
GAME_RUNNING_TEXT = "Veuillez fermer World of Warcraft"
PAUSED_TEXT = "Téléchargement mis en pause"
LIMIT_INVALID_TEXT = ("Limite de vitesse invalide : indiquez un nombre entier d'octets par "
                      "seconde (0 pour aucune limite)")


@launchers("linux", "wine")
def test_install_update_news_game_and_links(e2e):
    kind = launcher_kind(e2e)
    dist = Distribution(e2e)
    first = {
        "Data/common.MPQ": os.urandom(1 << 20),
        "Data/old.MPQ": os.urandom(50_000),
        "Data/patch.MPQ": os.urandom(300_000),
        "Wow.exe": kind.game_file,
    }
    for relative, content in first.items():
        dist.write(relative, content)
    dist.publish("1")
    dist.write_news("Real players online: 3\n\nBonjour\n")
    server = dist.serve()
    folder = e2e.launcher_folder()
    record = os.path.join(e2e.test_dir, "game.txt")
    opened = os.path.join(e2e.test_dir, "opened-urls.txt")
    launcher = kind.start(folder, game_record=record, opened_urls=opened)

    # Nothing is listened to yet: the install's events are not written.
    answer, _ = launcher.call({"id": 1, "invoke": "check_client"})
    assert answer == {"id": 1, "ok": {"installed": False, "first_install": True,
                                      "install_dir": kind.path(folder)}}, answer
    answer, others = launcher.call({"id": 2, "listen": "install-progress"})
    assert answer["ok"] and not others, (answer, others)
    answer, events = launcher.call({"id": 3, "invoke": "install_client"})
    assert answer == {"id": 3, "ok": None}, answer
    check_install_progress(events, sorted(first))
    assert client_on_disk(folder, first) == first
    answer, _ = launcher.call({"id": 4, "invoke": "check_client"})
    assert answer["ok"]["installed"] is True, answer

    answer, others = launcher.call({"id": 5, "invoke": "check_updates"})
    assert (answer, others) == ({"id": 5, "ok": False}, []), (answer, others)
    answer, _ = launcher.call({"id": 6, "invoke": "read_news"})
    assert answer == {"id": 6, "ok": "Real players online: 3\n\nBonjour\n"}, answer
    refused, _ = launcher.call({"id": 7, "invoke": "plugin:fs|read_file", "args": {"path": "/"}})
    assert refused == {"id": 7, "err": "Command plugin:fs|read_file not allowed by ACL"}

    # An update that changes, adds and drops files.
    dist.remove("Data/old.MPQ")
    dist.write("Data/patch.MPQ", os.urandom(200_000))
    dist.write("Data/patch-2.MPQ", os.urandom(100_000))
    dist.publish("2")
    answer, _ = launcher.call({"id": 8, "invoke": "check_updates"})
    assert answer == {"id": 8, "ok": True}, answer
    # The diagnostics answer from a worker, exactly as the page receives them.
    details, _ = launcher.call({"id": 9, "invoke": "get_update_details"})
    assert details == {"id": 9, "ok": {"exe_dir": kind.path(folder),
                                       "to_download": ["Data/patch-2.MPQ", "Data/patch.MPQ"],
                                       "to_delete": ["Data/old.MPQ"]}}, details
    assert launcher.seen[-1].startswith('{"id":9,"ok":{"exe_dir":'), launcher.seen[-1]
    answer, events = launcher.call({"id": 10, "invoke": "update_client"})
    assert answer == {"id": 10, "ok": None}, answer
    check_install_progress(events, ["Data/patch-2.MPQ", "Data/patch.MPQ"])
    published = dist.client_files()
    assert client_on_disk(folder, published) == published
    assert not os.path.exists(os.path.join(folder, "Data", "old.MPQ"))
    answer, _ = launcher.call({"id": 11, "invoke": "check_updates"})
    assert answer == {"id": 11, "ok": False}, answer

    # The news in the character sets the server names, decoded by the system's own converters;
    # a byte order mark outweighs the header.
    news_rule = "charset utf-8;\n            charset_types text/plain;"
    cases = [
        ("windows-1252", "Été à 20 € – “Vortelund”\n".encode("cp1252"),
         "Été à 20 € – “Vortelund”\n"),
        ("koi8-r", "Привет, игроки\n".encode("koi8_r"), "Привет, игроки\n"),
        ("shift_jis", "こんにちは\n".encode("shift_jis"), "こんにちは\n"),
        ("windows-1252", "\ufeffDéjà UTF-8\n".encode("utf-8"), "Déjà UTF-8\n"),
    ]
    news_file = os.path.join(dist.root, "breaking-news", "index.txt")
    for number, (charset, body, text) in enumerate(cases, start=12):
        server.stop()
        with open(news_file, "wb") as f:
            f.write(body)
        server = dist.serve(site_changes=[(news_rule, f"charset {charset};\n"
                                                      "            charset_types text/plain;")])
        answer, _ = launcher.call({"id": number, "invoke": "read_news"})
        assert answer == {"id": number, "ok": text}, (charset, answer)

    # The game starts from the launcher folder.
    answer, _ = launcher.call({"id": 21, "invoke": "launch_game"})
    assert answer == {"id": 21, "ok": None}, answer
    wait_for(lambda: read_lines(record), 30, what="the stand-in game to start")
    assert read_lines(record) == [kind.game_start(folder)]

    # The system's handler gets http(s) addresses only.
    answer, _ = launcher.call({"id": 22, "invoke": "open_url",
                               "args": {"url": "https://vote.example/page?x=1&y=é"}})
    assert answer == {"id": 22, "ok": None}, answer
    answer, _ = launcher.call({"id": 23, "invoke": "open_url",
                               "args": {"url": "file:///C:/windows/win.ini"}})
    assert answer["err"].startswith("Erreur ouverture URL: "), answer
    wait_for(lambda: read_lines(opened), 30, what="the address to reach the system's handler")
    time.sleep(1)  # a refused address would reach the recorder after the accepted one
    assert read_lines(opened) in (["https://vote.example/page?x=1&y=é"],
                                  ["https://vote.example/page?x=1&y=%C3%A9"]), read_lines(opened)

    # Calls still running at the end of input are answered before the process ends.
    launcher.send({"id": 24, "invoke": "check_updates"})
    status, rest = launcher.finish()
    assert status == 0, status
    assert [json.loads(line) for line in rest] == [{"id": 24, "ok": False}], rest


@launchers("linux", "wine")
def test_self_update_refuses_a_tampered_release_then_takes_the_signed_one(e2e):
    kind = launcher_kind(e2e)
    artifact, version = e2e.next_release()
    dist = Distribution(e2e)
    dist.serve()
    folder = e2e.launcher_folder()
    executable = os.path.join(folder, e2e.launcher_name)
    with open(executable, "rb") as f:
        before = f.read()
    launcher = kind.start(folder)

    e2e.publish_launcher(dist.root, artifact, version, alter=flip_one_byte,
                         platform=kind.platform)
    answer, _ = launcher.call({"id": 1, "invoke": "plugin:updater|check"})
    answer, _ = launcher.call({"id": 2, "invoke": "plugin:updater|download_and_install",
                               "args": {"rid": answer["ok"]["rid"], "onEvent": True}})
    assert answer == {"id": 2, "err": "Signature de la mise à jour invalide : le fichier "
                                      "téléchargé n'est pas celui qui a été signé"}, answer
    with open(executable, "rb") as f:
        assert f.read() == before
    assert os.listdir(folder) == [e2e.launcher_name]

    served = e2e.publish_launcher(dist.root, artifact, version, platform=kind.platform)
    answer, _ = launcher.call({"id": 3, "invoke": "plugin:updater|check"})
    description = answer["ok"]
    assert list(description)[:3] == ["rid", "currentVersion", "version"], description
    assert description["version"] == version, description
    # The release comes over the call's channel. The Linux launcher answers and runs on until
    # the page restarts it; the Windows one hands over to the new file and ends.
    launcher.send({"id": 4, "invoke": "plugin:updater|download_and_install",
                   "args": {"rid": description["rid"], "onEvent": True}})
    messages, answer = [], None
    while answer is None and (line := launcher.lines.get(timeout=120)) is not None:
        message = json.loads(line)
        if list(message) == ["id", "channel"]:
            messages.append(message)
        else:
            answer = message
    assert all(m["id"] == 4 for m in messages), messages[:3]
    size = os.path.getsize(served)
    assert messages[0]["channel"] == {"event": "Started", "data": {"contentLength": size}}
    assert messages[-1]["channel"] == {"event": "Finished"}, messages[-1]
    assert sum(m["channel"]["data"]["chunkLength"] for m in messages[1:-1]) == size
    with open(served, "rb") as f:
        release = f.read()

    def replaced():
        if os.listdir(folder) != [e2e.launcher_name]:
            return False
        with open(executable, "rb") as f:
            return f.read() == release

    if kind.name == "wine":
        assert answer is None, answer
        assert launcher.popen.wait(60) == 0
        # The new file takes the launcher's name in its folder once the old process is gone.
        wait_for(replaced, 60, what=f"the new release in place of the old "
                                    f"(seen {os.listdir(folder)})")
        launcher = kind.start(folder)
    else:
        assert answer == {"id": 4, "ok": None}, answer
        assert replaced(), os.listdir(folder)
        assert os.access(executable, os.X_OK)
        # The restarted launcher is the new release, reading on from the same input.
        answer, _ = launcher.call({"id": 5, "invoke": "plugin:process|restart"})
        assert answer == {"id": 5, "ok": None}, answer
    answer, _ = launcher.call({"id": 6, "invoke": "plugin:app|version"})
    assert answer == {"id": 6, "ok": version}, answer
    answer, _ = launcher.call({"id": 7, "invoke": "plugin:process|exit", "args": {"code": 7}})
    assert answer == {"id": 7, "ok": None}, answer


@launchers("wine")
def test_guards_run_tasklist_and_refuse_program_files(e2e):
    kind = launcher_kind(e2e)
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
    launcher = kind.start(folder, game_record=record, VL_TASKLIST_FILE=kind.path(listing),
                          WINEDLLOVERRIDES=(overrides + ";" if overrides else "") +
                          "tasklist.exe=n")

    answer, _ = launcher.call({"id": 1, "invoke": "check_client"})
    assert answer["ok"]["install_dir"] == kind.path(folder), answer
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


@launchers("linux", "wine")
def test_the_download_limit_is_the_players_and_survives_a_restart(e2e):
    kind = launcher_kind(e2e)
    forget_player_settings(e2e)
    launcher = kind.start(e2e.launcher_folder())
    answer, _ = launcher.call({"id": 1, "invoke": "get_download_limit"})
    assert answer == {"id": 1, "ok": 0}, answer
    answer, _ = launcher.call({"id": 2, "invoke": "set_download_limit",
                               "args": {"bytesPerSecond": -1}})
    assert answer == {"id": 2, "err": LIMIT_INVALID_TEXT}, answer
    answer, _ = launcher.call({"id": 3, "invoke": "set_download_limit",
                               "args": {"bytesPerSecond": 2_500_000}})
    assert answer == {"id": 3, "ok": None}, answer
    answer, _ = launcher.call({"id": 4, "invoke": "pause_download"})
    assert answer == {"id": 4, "ok": False}, answer
    status, _ = launcher.finish()
    assert status == 0, status

    # Another launcher folder of the same player: the cap is the player's, not the folder's.
    launcher = kind.start(e2e.launcher_folder())
    answer, _ = launcher.call({"id": 1, "invoke": "get_download_limit"})
    assert answer == {"id": 1, "ok": 2_500_000}, answer
    answer, _ = launcher.call({"id": 2, "invoke": "set_download_limit",
                               "args": {"bytesPerSecond": 0}})
    assert answer == {"id": 2, "ok": None}, answer
    status, _ = launcher.finish()
    assert status == 0, status


@launchers("linux", "wine")
def test_an_update_of_a_large_archive_fetches_only_the_chunks_that_changed(e2e):
    kind = launcher_kind(e2e)
    dist = Distribution(e2e)
    archive = bytearray(os.urandom(24 << 20))
    dist.write("Data/patch-A.MPQ", bytes(archive))
    dist.write("Wow.exe", kind.game_file)
    dist.publish("1")
    server = dist.serve()
    folder = e2e.launcher_folder()
    launcher = kind.start(folder)
    answer, _ = launcher.call({"id": 1, "invoke": "install_client"})
    assert answer == {"id": 1, "ok": None}, answer

    # A fix rewrites 200 kB in the middle of the archive and appends 1 MiB.
    archive[12 << 20:(12 << 20) + 200_000] = os.urandom(200_000)
    archive += os.urandom(1 << 20)
    dist.write("Data/patch-A.MPQ", bytes(archive))
    dist.publish("2")
    logged = len(server.access_log())
    answer, _ = launcher.call({"id": 2, "listen": "install-progress"})
    assert answer["ok"], answer
    answer, events = launcher.call({"id": 3, "invoke": "update_client"})
    assert answer == {"id": 3, "ok": None}, answer
    published = dist.client_files()
    assert client_on_disk(folder, published) == published
    percents = [json.loads(line)["payload"]["percent"] for line in events]
    assert percents and percents[-1] == 100 and percents == sorted(percents), percents

    sent, index_requests = 0, 0
    for line in server.access_log()[logged:].splitlines():
        match = re.search(r'"GET /repo/client/Data/patch-A\.MPQ(\.chunks)? HTTP/[\d.]+" \d{3} (\d+)',
                          line)
        if match and match[1]:
            index_requests += 1
        elif match:
            sent += int(match[2])
    assert index_requests == 1, server.access_log()[logged:]
    # The chunks around the change and the appended bytes: at most a largest chunk (256 KiB) on
    # either side of each, never the 25 MiB of the archive.
    print(f"update of a 25 MiB archive: {sent} bytes of it fetched")
    assert 0 < sent <= 200_000 + (1 << 20) + 4 * (256 << 10), sent
    status, _ = launcher.finish()
    assert status == 0, status


@launchers("linux", "wine")
def test_a_paused_install_goes_on_after_a_restart(e2e):
    kind = launcher_kind(e2e)
    forget_player_settings(e2e)
    dist = Distribution(e2e)
    files = {
        "Data/common.MPQ": os.urandom(6 << 20),
        "Data/patch.MPQ": os.urandom(300_000),
        "Wow.exe": kind.game_file,
    }
    for relative, content in files.items():
        dist.write(relative, content)
    dist.publish("1")
    dist.serve()
    folder = e2e.launcher_folder()
    launcher = kind.start(folder)

    # A cap that keeps the download running long enough to be paused in its middle.
    answer, _ = launcher.call({"id": 1, "invoke": "set_download_limit",
                               "args": {"bytesPerSecond": 1_000_000}})
    assert answer == {"id": 1, "ok": None}, answer
    answer, _ = launcher.call({"id": 2, "listen": "install-progress"})
    assert answer["ok"], answer
    launcher.send({"id": 3, "invoke": "install_client"})
    while True:
        text, pairs = launcher.next_line(120)
        assert pairs[0][0] != "id", f"the install ended before its pause: {text}"
        if dict(dict(pairs)["payload"])["percent"] > 0:
            break
    answer, _ = launcher.call({"id": 4, "invoke": "pause_download"})
    assert answer == {"id": 4, "ok": True}, answer
    started = time.monotonic()
    answer, _ = answer_of(launcher, 3, timeout=30)
    assert answer == {"id": 3, "err": PAUSED_TEXT}, answer
    print(f"paused after {time.monotonic() - started:.2f} s")
    assert not os.path.exists(os.path.join(folder, "Data", "common.MPQ"))
    status, _ = launcher.finish()
    assert status == 0, status

    # A new start: the cap is still there, lifted now; the same command goes on and ends.
    launcher = kind.start(folder)
    answer, _ = launcher.call({"id": 1, "invoke": "get_download_limit"})
    assert answer == {"id": 1, "ok": 1_000_000}, answer
    answer, _ = launcher.call({"id": 2, "invoke": "set_download_limit",
                               "args": {"bytesPerSecond": 0}})
    assert answer == {"id": 2, "ok": None}, answer
    answer, _ = launcher.call({"id": 3, "listen": "install-progress"})
    assert answer["ok"], answer
    answer, events = launcher.call({"id": 4, "invoke": "install_client"})
    assert answer == {"id": 4, "ok": None}, answer
    # What was on disk counts from the first event on, and nothing is counted twice.
    percents = [json.loads(line)["payload"]["percent"] for line in events]
    assert percents and percents[0] > 0 and percents[-1] == 100, percents
    assert percents == sorted(percents), percents
    assert client_on_disk(folder, files) == files
    status, _ = launcher.finish()
    assert status == 0, status

