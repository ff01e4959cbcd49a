"""The launcher without a window: `--headless` driven through its JSON lines, against the
distribution server. Both launchers speak that contract, so each headless scenario is written once
and run against the launcher of the run (`launcher_kind`): the Linux one, with no display at all,
or the Windows .exe under wine.

The wine run happens inside a wine session (scripts/lib/wine-session.sh: the prefix, its
wineserver, a display, and wine's browser pointed at a recorder). Each start of a Windows program
costs seconds, so a scenario keeps one launcher session for as long as it reads well. The .exe's
game and tasklist are a stand-in program (tests/windows/stand_in.cpp)."""

import glob
import json
import os
import queue
import subprocess
import threading

PROGRESS_MEMBERS = ["percent", "file_percent", "current", "total", "current_file", "speed", "eta"]


class Headless:
    """One headless launcher in `folder`: send() writes a request line, and every line it writes
    back is kept in order, parsed with member order kept."""

    def __init__(self, e2e, folder, command, env):
        """`command` starts the launcher, `env` is its whole environment."""
        self.stderr = open(os.path.join(e2e.test_dir, "headless.log"), "ab")
        self.popen = subprocess.Popen(
            [*command, "--headless"], cwd=folder, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=self.stderr)
        e2e._cleanups.append(self.stop)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.popen.stdout:
            self.lines.put(raw.decode())
        self.lines.put(None)

    def send(self, request):
        self.popen.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.popen.stdin.flush()

    def next_line(self, timeout):
        line = self.lines.get(timeout=timeout)
        assert line is not None, f"the launcher ended early; lines so far: {self.seen}"
        self.seen.append(line)
        return line, json.loads(line, object_pairs_hook=lambda pairs: pairs)

    def call(self, request, timeout=120):
        """Sends `request` and gives (its answer, every other line written before it)."""
        self.send(request)
        others = []
        while True:
            text, pairs = self.next_line(timeout)
            if pairs[0] == ("id", request["id"]) and pairs[1][0] in ("ok", "err"):
                return json.loads(text), others
            others.append(text)

    def finish(self, timeout=60):
        """Ends the input; gives the exit status and the lines written after."""
        self.popen.stdin.close()
        status = self.popen.wait(timeout)
        rest = []
        while (line := self.lines.get(timeout=timeout)) is not None:
            rest.append(line)
        return status, rest

    def stop(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()
        self.stderr.close()


def read_lines(file):
    try:
        with open(file, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class LinuxLauncher:
    """The Linux launcher of a test build, without a display. A downloaded Wow.exe has no exec
    bit, so the game goes through wine, which a stand-in found first on the PATH replaces; the
    addresses it opens go to the file its test hooks name."""

    name = "linux"
    platform = "linux-x86_64"
    game_file = b"MZ game"

    def __init__(self, e2e):
        self.e2e = e2e

    @staticmethod
    def path(path):
        return path

    def start(self, folder, game_record=None, opened_urls=None, **extra):
        env = self.e2e.env(**extra)
        env.pop("DISPLAY")
        env.pop("GDK_BACKEND")
        if game_record:
            stand_in = os.path.join(self.e2e.test_dir, "bin", "wine")
            os.makedirs(os.path.dirname(stand_in), exist_ok=True)
            with open(stand_in, "w") as f:
                f.write(f'#!/bin/sh\nprintf "%s\\t%s\\n" "$(pwd)" "$*" >> "{game_record}"\n')
            os.chmod(stand_in, 0o755)
            env["PATH"] = os.path.dirname(stand_in) + os.pathsep + env["PATH"]
        if opened_urls:
            env["LAUNCHER_TEST_URL_LOG"] = opened_urls
        return Headless(self.e2e, folder, [os.path.join(folder, self.e2e.launcher_name)], env)

    @staticmethod
    def game_start(folder):
        """The line the game's stand-in records when the launcher in `folder` starts it."""
        return f"{folder}\t{folder}/Wow.exe"


class WineLauncher:
    """The .exe under wine, reaching the server by name (under wine a certificate fails the name
    check of an address). The game is the stand-in program; the addresses it opens go to wine's
    browser, which the session points at a recorder."""

    name = "wine"
    platform = "windows-x86_64"

    def __init__(self, e2e):
        self.e2e = e2e
        with open(e2e.stand_in, "rb") as f:
            self.game_file = f.read()

    @staticmethod
    def path(path):
        """The path as a Windows program names it: wine's drive Z: is the whole file system, C:
        the prefix's drive_c."""
        drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
        if path == drive_c or path.startswith(drive_c + "/"):
            return "C:" + path[len(drive_c):].replace("/", "\\")
        return "Z:" + path.replace("/", "\\")

    def start(self, folder, game_record=None, opened_urls=None, **extra):
        # No recorder of the window's links: the shell's own handler has to run.
        env = {k: v for k, v in os.environ.items() if k != "LAUNCHER_TEST_URL_LOG"}
        if game_record:
            env["VL_RECORD"] = self.path(game_record)
        if opened_urls:
            env["VL_OPENED_URLS"] = opened_urls
        env.update(extra)
        return Headless(self.e2e, folder,
                        ["wine", self.path(os.path.join(folder, self.e2e.launcher_name))], env)

    def game_start(self, folder):
        """The stand-in records its working folder and how many arguments it was given."""
        return f"{self.path(folder)}\t0"


def launcher_kind(e2e):
    return WineLauncher(e2e) if e2e.kind == "wine" else LinuxLauncher(e2e)


def check_install_progress(lines, names):
    """install-progress events, members in order, percent never going back, over `names` in list
    order, ending at 100 %."""
    events = [json.loads(line, object_pairs_hook=lambda pairs: pairs) for line in lines]
    assert events, "no install-progress event"
    previous = -1
    files = []
    for pairs in events:
        assert [key for key, _ in pairs] == ["event", "payload"], pairs
        assert pairs[0][1] == "install-progress", pairs
        payload = pairs[1][1]
        assert [key for key, _ in payload] == PROGRESS_MEMBERS, payload
        progress = dict(payload)
        assert progress["percent"] >= previous, f"percent went back: {events}"
        previous = progress["percent"]
        assert progress["total"] == len(names), progress
        if not files or files[-1] != progress["current_file"]:
            files.append(progress["current_file"])
    # Several files download at once: each report names the first file not yet complete, so
    # the names follow the list's order, and files that finish early may never be named.
    positions = [names.index(name) for name in files]
    assert positions == sorted(positions), files
    assert previous == 100, previous


def client_on_disk(folder, names):
    contents = {}
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()
    return contents


def forget_player_settings(e2e):
    """Removes the player's settings.json now and after the test. The Linux launcher keeps it in
    the test's own home; under wine it lives in the prefix that every scenario shares, where a
    cap left behind would slow the next ones down."""
    def forget():
        prefix = os.environ.get("WINEPREFIX")
        if not prefix:
            return
        pattern = os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local",
                               "com.vortelund.launcher", "settings.json")
        for path in glob.glob(pattern):
            os.remove(path)
    forget()
    e2e._cleanups.append(forget)


def answer_of(launcher, request_id, timeout=120):
    """Reads lines until the answer to `request_id` (sent earlier); gives it and the lines before."""
    others = []
    while True:
        text, pairs = launcher.next_line(timeout)
        if pairs[0] == ("id", request_id) and pairs[1][0] in ("ok", "err"):
            return json.loads(text), others
        others.append(text)

