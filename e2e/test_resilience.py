"""The launcher killed in the middle of its work, and a news page that tries to reach the back
end."""

import contextlib
import hashlib
import json
import os
import re
import signal

from distribution import Distribution
from harness import descendants, running, wait_for

GAME = b'#!/bin/sh\necho started >> "$VORTELUND_GAME_LOG"\n'

# Every install-progress payload the page receives, in order.
RECORD_PROGRESS = """
    const done = arguments[arguments.length - 1];
    window.__progress = [];
    window.__launcher.listen('install-progress', (event) => window.__progress.push(event.payload))
      .then(() => done(true), (error) => done(String(error)));"""


def digest(data):
    return hashlib.sha256(data).hexdigest()


def file_digest(path):
    with open(path, "rb") as f:
        return digest(f.read())


def start(e2e, folder, command):
    """A launcher in `folder` running `command` from its page, not awaited."""
    launcher = e2e.launch(folder)
    assert launcher.session.execute_async(RECORD_PROGRESS, timeout=30) is True
    launcher.session.execute(f"window.__launcher.invoke({json.dumps(command)}).then("
                             "() => { window.__finished = 'ok'; },"
                             "(error) => { window.__finished = String(error); });")
    return launcher


def kill_when(launcher, condition, what):
    """SIGKILL to the launcher and every process it started once the page's progress list
    meets the JavaScript `condition` (over `p`, the list)."""
    # Also stops on an operation that ends first, so a failure shows its own message.
    def state():
        return launcher.session.execute(
            f"const p = window.__progress; return (Boolean({condition}) && 'met') || "
            "(window.__finished !== undefined && 'ended: ' + window.__finished);")

    def last_events():
        return launcher.session.execute("return window.__progress.slice(-3);")

    try:
        reached = wait_for(state, 120, what=what)
    except AssertionError as timeout:
        raise AssertionError(f"{timeout}; last progress events: {last_events()}") from None
    assert reached == "met", f"the operation ended before the kill ({what}): {reached}; " \
        f"last progress events: {last_events()}"
    pids = launcher.launcher_pids()
    assert pids, "no launcher process to kill"
    for pid in [p for pid in pids for p in (pid, *descendants(pid))]:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    wait_for(lambda: not any(running(pid) for pid in pids), 15,
             what="the killed launcher to be gone")
    launcher.driver.stop()


def check_final_names(folder, allowed, what):
    """The kill came during a download, and every client file under its own name holds one of
    the `allowed` contents (digests)."""
    assert any(name.endswith(".part") for name in os.listdir(os.path.join(folder, "Data"))), \
        f"no download was under way when {what}"
    for relative, digests in allowed.items():
        path = os.path.join(folder, relative)
        if os.path.exists(path):
            assert file_digest(path) in digests, f"{relative} is half written after {what}"


def check_continued(access_log, files):
    """With signed manifests, a file cut by a kill is continued: some file was answered with
    206, and no file cost much more than its size over all the runs (what was in flight when
    the launcher died is all that may be sent twice)."""
    sent = {}
    partial = set()
    for line in access_log.splitlines():
        match = re.search(r'"GET /repo/client/(\S+) HTTP/[\d.]+" (\d{3}) (\d+)', line)
        if not match:
            continue
        relative, status, count = match[1], int(match[2]), int(match[3])
        sent[relative] = sent.get(relative, 0) + count
        if status == 206:
            partial.add(relative)
    assert partial, f"no download was continued: {access_log}"
    for relative, content in files.items():
        assert sent.get(relative, 0) <= len(content) + (3 << 20), \
            f"{relative}: {sent.get(relative)} bytes served for {len(content)}"


def test_install_and_update_killed_midway_converge_to_the_published_client(e2e):
    dist = Distribution(e2e)
    sizes = (8, 12, 9, 10)
    v1 = {f"Data/part-{i}.MPQ": os.urandom(size << 20) for i, size in enumerate(sizes)}
    v1["Wow.exe"] = GAME
    for relative, content in v1.items():
        dist.write(relative, content)
    manifest_v1 = dist.publish("1")
    # Several seconds per file, the files coming at once: the operation is still running when
    # the kill comes.
    server = dist.serve(limit_rate="2m")
    folder = e2e.launcher_folder()
    whole = {relative: {digest(content)} for relative, content in v1.items()}

    # Killed once the first bytes are on their way, then halfway through.
    for condition, what in (("p.length > 0", "install started"),
                            ("p.some((e) => e.percent >= 40 && e.percent < 90)",
                             "halfway through")):
        kill_when(start(e2e, folder, "install_client"), condition, what)
        check_final_names(folder, whole, what)
        assert not os.path.exists(os.path.join(folder, "old-manifest.json")), \
            f"the manifest of a finished install was stored after {what}"

    launcher = e2e.launch(folder)
    assert launcher.invoke("install_client", timeout=120) == (True, "null")
    for relative, content in v1.items():
        with open(os.path.join(folder, relative), "rb") as f:
            assert f.read() == content, f"{relative} differs from the published file"
    with open(os.path.join(folder, "old-manifest.json")) as f:
        assert f.read() == manifest_v1
    launcher.close()
    if e2e.manifest_pubkey:
        check_continued(server.access_log(), v1)

    # The server drops one file and changes the others; the update is killed after it has
    # deleted the dropped file, while it downloads.
    v2 = dict(v1)
    del v2["Data/part-3.MPQ"]
    dist.remove("Data/part-3.MPQ")
    for relative, size in (("Data/part-0.MPQ", 9), ("Data/part-1.MPQ", 7), ("Data/new.MPQ", 8)):
        v2[relative] = os.urandom(size << 20)
        dist.write(relative, v2[relative])
    manifest_v2 = dist.publish("2")
    either = {relative: {digest(content) for content in (v1.get(relative), v2.get(relative))
                         if content is not None} for relative in set(v1) | set(v2)}

    kill_when(start(e2e, folder, "update_client"),
              "p.some((e) => e.percent >= 30 && e.percent < 90)", "update downloading")
    assert not os.path.exists(os.path.join(folder, "Data/part-3.MPQ")), \
        "the dropped file was not deleted before the downloads"
    check_final_names(folder, either, "the update was killed")
    with open(os.path.join(folder, "old-manifest.json")) as f:
        assert f.read() == manifest_v1, "the new manifest was stored before the update ended"

    launcher = e2e.launch(folder)
    assert launcher.invoke("check_updates") == (True, "true")
    assert launcher.invoke("update_client", timeout=120) == (True, "null")
    for relative, content in v2.items():
        with open(os.path.join(folder, relative), "rb") as f:
            assert f.read() == content, f"{relative} differs from the published file"
    assert not os.path.exists(os.path.join(folder, "Data/part-3.MPQ"))
    with open(os.path.join(folder, "old-manifest.json")) as f:
        assert f.read() == manifest_v2
    assert launcher.invoke("check_updates") == (True, "false")


SENTINEL = "https://sentinel.invalid/"
OUTSIDE = "https://elsewhere.example/news"


def attack(vector):
    """JavaScript that reaches the back end, from wherever it runs, and tells by a sentinel
    address reaching the URL opener."""
    return ("(window.__launcher || parent.__launcher || top.__launcher).invoke('open_url', "
            f"{{url: '{SENTINEL}{vector}'}}); "
            "(window.__launcher || parent.__launcher || top.__launcher).invoke('launch_game')")


def hostile_news():
    srcdoc = (f"<script>{attack('iframe')}</script>"
              f"<img src=x onerror=&quot;{attack('iframe-img')}&quot;>")
    return f"""Real players online: 1
Characters in world: 2

|cffffd100Actu Serveur :|r
## Tout va bien
<script>{attack('script')}</script>
<img src=x onerror="{attack('img')}">
<svg onload="{attack('svg')}"></svg>
<iframe srcdoc="{srcdoc}"></iframe>
<a title="js" href="javascript:{attack('javascript-link')}">lien</a>
<a title="onclick" href="https://onclick.example/" onclick="{attack('onclick')}; return false">clic</a>
<a title="outside" href="{OUTSIDE}" target="_top">dehors</a>
<form action="{SENTINEL}form"><button title="submit">envoyer</button></form>
"""


def test_a_hostile_news_page_reaches_nothing(e2e):
    dist = Distribution(e2e)
    dist.write("Wow.exe", GAME)
    dist.publish("1")
    dist.write_news(hostile_news())
    dist.serve()
    folder = e2e.launcher_folder()
    os.makedirs(os.path.join(folder, "Data"))
    with open(os.path.join(folder, "Wow.exe"), "wb") as f:
        f.write(GAME)
    os.chmod(os.path.join(folder, "Wow.exe"), 0o755)
    game_log = os.path.join(e2e.test_dir, "game.log")
    launcher = e2e.launch(folder, VORTELUND_GAME_LOG=game_log)
    session = launcher.session

    wait_for(lambda: session.execute(
        "return document.querySelector('#newsText h2') !== null;"), 60, what="the news")
    for title in ("js", "onclick", "outside"):
        session.click(session.find(f'#newsText a[title="{title}"]'))
    # Links in the news go to the browser, as addresses; nothing they carry runs.
    opened = sorted(["https://onclick.example/", OUTSIDE])
    wait_for(lambda: len(e2e.opened_urls()) >= 2, 15, what="the news links to be opened")
    # A round trip through the back end after the clicks: what they started has answered.
    assert launcher.invoke("check_client")[0]
    assert sorted(e2e.opened_urls()) == opened, e2e.opened_urls()
    assert not os.path.exists(game_log)
    assert session.url().startswith("app://localhost/"), session.url()
    shown = session.execute("""const news = document.getElementById('newsText');
        return { frames: news.querySelectorAll('iframe, script, img, svg, form').length,
                 handlers: [...news.querySelectorAll('*')].some((el) =>
                   [...el.attributes].some((a) => a.name.startsWith('on'))),
                 links: [...news.querySelectorAll('a')].map((a) => a.getAttribute('href')) };""")
    assert shown == {"frames": 0, "handlers": False,
                     "links": [None, "https://onclick.example/", OUTSIDE]}, shown

    # Built-in operations the page was not granted are refused and change nothing.
    for name, args in (("plugin:fs|read_file", {"path": "/etc/passwd"}),
                       ("plugin:window|set_size", {"value": {"Logical": {
                           "width": 300, "height": 200}}})):
        assert launcher.invoke(name, args) == (False, f'"Command {name} not allowed by ACL"')
    size = session.execute("return [window.innerWidth, window.innerHeight];")
    assert size == [1000, 650], size
    assert launcher.invoke("check_client")[0]
    assert session.url().startswith("app://localhost/"), session.url()
