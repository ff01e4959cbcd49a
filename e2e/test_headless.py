"""The whole back end without a window: `vortelund-launcher --headless` driven through its JSON
lines, with no display at all, against the distribution server. The same contract drives the
Windows executable where no webview runs."""

import json
import os
import queue
import subprocess
import threading

from distribution import Distribution

PROGRESS_MEMBERS = ["percent", "file_percent", "current", "total", "current_file", "speed", "eta"]


class Headless:
    """One headless launcher in `folder`: send() writes a request line, and every line it writes
    back is kept in order, parsed with member order kept."""

    def __init__(self, e2e, folder, command=None, env=None):
        """`command` starts the launcher (default: the one in `folder`), `env` replaces its
        environment (default: the test's, without a display)."""
        if env is None:
            env = e2e.env()
            env.pop("DISPLAY")
            env.pop("GDK_BACKEND")
        self.stderr = open(os.path.join(e2e.test_dir, "headless.log"), "ab")
        self.popen = subprocess.Popen(
            [*(command or [os.path.join(folder, e2e.launcher_name)]), "--headless"], cwd=folder,
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr)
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
    assert files == names, files
    assert previous == 100, previous


def client_on_disk(folder, names):
    contents = {}
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()
    return contents


def test_headless_install_and_update_with_events_in_order(e2e):
    dist = Distribution(e2e)
    first = {
        "Data/common.MPQ": os.urandom(1 << 20),
        "Data/patch.MPQ": os.urandom(300_000),
        "Wow.exe": b"MZ game",
    }
    for relative, content in first.items():
        dist.write(relative, content)
    dist.publish("1")
    dist.write_news("Real players online: 3\n\nBonjour\n")
    dist.serve()
    folder = e2e.launcher_folder()
    launcher = Headless(e2e, folder)

    # Nothing is listened to yet: the install's events are not written.
    answer, _ = launcher.call({"id": 1, "invoke": "check_client"})
    assert answer == {"id": 1, "ok": {"installed": False, "first_install": True,
                                      "install_dir": folder}}, answer
    answer, others = launcher.call({"id": 2, "listen": "install-progress"})
    assert answer["ok"] and not others, (answer, others)

    answer, events = launcher.call({"id": 3, "invoke": "install_client"})
    assert answer == {"id": 3, "ok": None}, answer
    check_install_progress(events, sorted(first))
    assert client_on_disk(folder, first) == first

    answer, others = launcher.call({"id": 4, "invoke": "check_updates"})
    assert (answer, others) == ({"id": 4, "ok": False}, []), (answer, others)
    answer, _ = launcher.call({"id": 5, "invoke": "read_news"})
    assert answer == {"id": 5, "ok": "Real players online: 3\n\nBonjour\n"}, answer
    refused, _ = launcher.call({"id": 6, "invoke": "plugin:fs|read_file", "args": {"path": "/"}})
    assert refused == {"id": 6, "err": "Command plugin:fs|read_file not allowed by ACL"}

    # A new client is published: one file changes, one is added.
    dist.write("Data/patch.MPQ", os.urandom(200_000))
    dist.write("Data/patch-2.MPQ", os.urandom(100_000))
    dist.publish("2")
    answer, _ = launcher.call({"id": 7, "invoke": "check_updates"})
    assert answer == {"id": 7, "ok": True}, answer
    # The diagnostics answer from a worker, exactly as the page receives them.
    details, _ = launcher.call({"id": 8, "invoke": "get_update_details"})
    assert details == {"id": 8, "ok": {"exe_dir": folder,
                                       "to_download": ["Data/patch-2.MPQ", "Data/patch.MPQ"],
                                       "to_delete": []}}, details
    assert launcher.seen[-1].startswith('{"id":8,"ok":{"exe_dir":'), launcher.seen[-1]

    answer, events = launcher.call({"id": 9, "invoke": "update_client"})
    assert answer == {"id": 9, "ok": None}, answer
    check_install_progress(events, ["Data/patch-2.MPQ", "Data/patch.MPQ"])
    published = dist.client_files()
    assert client_on_disk(folder, published) == published

    # Calls still running at the end of input are answered before the process ends.
    launcher.send({"id": 10, "invoke": "check_updates"})
    status, rest = launcher.finish()
    assert status == 0, status
    assert [json.loads(line) for line in rest] == [{"id": 10, "ok": False}], rest


def test_headless_self_update_through_the_channel_then_restart(e2e):
    artifact, version = e2e.next_release()
    dist = Distribution(e2e)
    dist.serve()
    served = e2e.publish_launcher(dist.root, artifact, version)
    folder = e2e.launcher_folder()
    launcher = Headless(e2e, folder)

    answer, _ = launcher.call({"id": 1, "invoke": "plugin:updater|check"})
    description = answer["ok"]
    assert list(description)[:3] == ["rid", "currentVersion", "version"], description
    answer, messages = launcher.call({"id": 2, "invoke": "plugin:updater|download_and_install",
                                      "args": {"rid": description["rid"], "onEvent": True}})
    assert answer == {"id": 2, "ok": None}, answer
    messages = [json.loads(line) for line in messages]
    assert all(list(m) == ["id", "channel"] and m["id"] == 2 for m in messages), messages[:3]
    size = os.path.getsize(served)
    assert messages[0]["channel"] == {"event": "Started", "data": {"contentLength": size}}
    assert messages[-1]["channel"] == {"event": "Finished"}
    assert sum(m["channel"]["data"]["chunkLength"] for m in messages[1:-1]) == size

    # The restarted launcher is the new release, reading on from the same input.
    answer, _ = launcher.call({"id": 3, "invoke": "plugin:process|restart"})
    assert answer == {"id": 3, "ok": None}, answer
    answer, _ = launcher.call({"id": 4, "invoke": "plugin:app|version"})
    assert answer == {"id": 4, "ok": version}, answer
    answer, _ = launcher.call({"id": 5, "invoke": "plugin:process|exit", "args": {"code": 7}})
    assert answer == {"id": 5, "ok": None}, answer
