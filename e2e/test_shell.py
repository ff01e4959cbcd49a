"""The window, the page bridge and the start-up failures of the launcher."""

import contextlib
import hashlib
import json
import os
import signal
import subprocess
import time

import webdriver
import x11_windows
from harness import Skip, descendants, wait_for


def client_status(folder, installed):
    return json.dumps({"installed": installed, "first_install": not installed,
                       "install_dir": folder}, separators=(",", ":"), ensure_ascii=False)


def test_check_client_in_an_empty_folder(e2e):
    folder = e2e.launcher_folder()
    launcher = e2e.launch(folder)
    assert launcher.invoke("check_client") == (True, client_status(folder, False))
    size = launcher.session.execute("return [window.innerWidth, window.innerHeight];")
    assert size == [1000, 650], size
    time.sleep(1)  # let the page paint what it shows before the picture is taken
    launcher.screenshot(e2e.screenshot_path("empty-folder"))


def test_check_client_in_a_folder_holding_only_wtf(e2e):
    folder = e2e.launcher_folder(["WTF/"])
    launcher = e2e.launch(folder)
    assert launcher.invoke("check_client") == (True, client_status(folder, True))
    launcher.screenshot(e2e.screenshot_path("wtf-only"))


def test_unknown_names_and_refused_operations_reject_with_their_texts(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    assert launcher.invoke("check_Client") == (False, '"Command check_Client not found"')
    assert launcher.invoke("plugin:window|start_dragging") == (
        False, '"Command plugin:window|start_dragging not allowed by ACL"')
    # Answers carry the success value's JSON: null here.
    assert launcher.invoke("open_devtools") == (True, "null")


def test_bridge_channels_listeners_and_answers_follow_the_contract(e2e):
    """The page side of window.__launcher, with the test standing in for the back end: it takes
    the calls before they leave the page and sends back answers and events as the shell does."""
    launcher = e2e.launch(e2e.launcher_folder())
    result = launcher.session.execute_async("""
        const done = arguments[arguments.length - 1];
        const calls = [];
        const take = (event) => { event.stopImmediatePropagation(); calls.push(JSON.parse(event.detail)); };
        window.addEventListener('__launcher:call', take, true);
        const send = (text) => document.dispatchEvent(
            new CustomEvent('__launcher:deliver', { detail: text }));
        const answer = (id, ok, valueJson) =>
            send(`{"kind":"answer","id":${id},"ok":${ok},"value":${valueJson}}`);
        const emit = (name, payloadJson) =>
            send(`{"kind":"event","event":${JSON.stringify(name)},"payload":${payloadJson}}`);
        (async () => {
          const out = {};
          const messages = [];
          const download = window.__launcher.invoke('plugin:updater|download_and_install',
              { onEvent: (m) => messages.push(m), keep: 5 });
          const call = calls[0];
          out.call = { name: call.name, keep: call.args.keep,
                       channel: typeof call.args.onEvent.__channel };
          emit(`__channel:${call.args.onEvent.__channel}`, '{"event":"Started","data":{"contentLength":10}}');
          emit(`__channel:${call.args.onEvent.__channel}`, '{"event":"Finished"}');
          answer(call.id, true, '{"b":1,"a":2}');
          emit(`__channel:${call.args.onEvent.__channel}`, '{"event":"late"}');
          out.value = Object.keys(await download);
          out.messages = messages.map((m) => m.event);

          const heard = [];
          const listening = window.__launcher.listen('install-progress', (e) => heard.push(e));
          out.listen = { name: calls[1].name, args: calls[1].args };
          answer(calls[1].id, true, '7');
          const unlisten = await listening;
          emit('install-progress', '{"percent":1,"file":"a"}');
          emit('other-event', '{}');
          emit('install-progress', '{"percent":2,"file":"b"}');
          const stopping = unlisten();
          out.unlisten = { name: calls[2].name, args: calls[2].args };
          answer(calls[2].id, true, 'null');
          await stopping;
          emit('install-progress', '{"percent":3}');
          out.heard = heard;

          const refused = window.__launcher.invoke('check_client');
          answer(calls[3].id, false, '"Lecture impossible"');
          out.refused = await refused.then(() => 'resolved', (error) => error);
          return out;
        })().then(done, (error) => done({ error: String(error) })).finally(
            () => window.removeEventListener('__launcher:call', take, true));""", timeout=30)
    assert result == {
        "call": {"name": "plugin:updater|download_and_install", "keep": 5, "channel": "number"},
        "value": ["b", "a"],
        "messages": ["Started", "Finished"],
        "listen": {"name": "plugin:event|listen", "args": {"event": "install-progress"}},
        "unlisten": {"name": "plugin:event|unlisten",
                     "args": {"event": "install-progress", "eventId": 7}},
        "heard": [{"event": "install-progress", "payload": {"percent": 1, "file": "a"}},
                  {"event": "install-progress", "payload": {"percent": 2, "file": "b"}}],
        "refused": "Lecture impossible",
    }, result


def test_frames_get_no_bridge_and_cannot_post(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    result = launcher.session.execute_async("""
        const done = arguments[arguments.length - 1];
        const blank = document.createElement('iframe');
        document.body.appendChild(blank);
        const framed = document.createElement('iframe');
        framed.src = '/index.html';
        document.body.appendChild(framed);
        const outcome = {};
        const handler = (w) => w.webkit && w.webkit.messageHandlers &&
                               w.webkit.messageHandlers.launcherCall;
        outcome.pageHasRawHandler = Boolean(handler(window));
        outcome.frameHasLauncher = Boolean(blank.contentWindow.__launcher);
        try {
          handler(blank.contentWindow).postMessage(JSON.stringify(
              { id: 1, name: 'check_client', args: {} }));
          outcome.framePosted = true;
        } catch (error) {
          outcome.framePosted = false;
        }
        setTimeout(() => {
          let doc = null;
          try { doc = framed.contentDocument; } catch (error) { doc = null; }
          outcome.framedPageLoaded = Boolean(doc && doc.querySelector('script'));
          outcome.framedHasLauncher = Boolean(framed.contentWindow && (() => {
            try { return framed.contentWindow.__launcher; } catch (error) { return false; }
          })());
          done(outcome);
        }, 1000);""", timeout=30)
    assert result == {"pageHasRawHandler": False, "frameHasLauncher": False,
                      "framePosted": False, "framedPageLoaded": False,
                      "framedHasLauncher": False}, result
    # The page itself still reaches the back end.
    assert launcher.invoke("check_client")[0]


def test_outside_links_open_in_the_browser_and_the_page_stays(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    launcher.session.execute("""
        const link = document.createElement('a');
        link.id = 'outsideLink';
        link.href = 'https://vote.example/vote';
        link.textContent = 'VOTE';
        link.style = 'position:fixed;left:300px;top:300px;z-index:99;font-size:40px;color:#fff';
        document.body.appendChild(link);""")
    launcher.session.click(launcher.session.find("#outsideLink"))
    wait_for(e2e.opened_urls, 15, what="the link to reach the URL opener")
    assert e2e.opened_urls() == ["https://vote.example/vote"]

    # A navigation the player did not ask for goes nowhere.
    launcher.session.execute("location.href = 'https://vote.example/elsewhere';")
    assert launcher.invoke("check_client")[0]
    assert launcher.session.url().startswith("app://localhost/")
    assert e2e.opened_urls() == ["https://vote.example/vote"]


def test_background_video_plays_and_loops_under_the_news_area(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    state = launcher.session.execute_async("""
        const done = arguments[arguments.length - 1];
        const video = document.querySelector('video');
        if (!video) return done(null);
        const playing = () => video.currentTime > 0 && !video.paused && video.readyState >= 2;
        // Waits for it to play, then for its own loop to bring it back to the start.
        const looped = (last) => {
          if (video.currentTime + 1 < last) return done({ src: video.src.slice(0, 5) });
          setTimeout(() => looped(Math.max(last, video.currentTime)), 100);
        };
        const started = () => (playing() ? looped(0) : setTimeout(started, 100));
        started();""", timeout=120)
    assert state == {"src": "blob:"}, state

    # Shown only under the news area (the rest of the window is covered by nearly opaque bars),
    # but framed as a full-window video, so the picture is the one made for the whole window.
    boxes = launcher.session.execute("""
        const box = (el) => { const r = el.getBoundingClientRect();
                              return [r.left, r.top, r.right, r.bottom]; };
        return { clip: box(document.getElementById('videoClip')),
                 area: box(document.getElementById('contentArea')),
                 video: box(document.getElementById('bgVideo')),
                 window: [0, 0, window.innerWidth, window.innerHeight] };""")
    assert boxes["clip"] == boxes["area"], boxes
    assert boxes["video"] == boxes["window"], boxes


def test_presses_in_drag_regions_move_the_window_and_others_reach_the_page(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    launcher.session.execute("""
        const bar = document.createElement('div');
        bar.setAttribute('data-drag-region', '');
        bar.style = 'position:fixed;left:0;top:200px;width:1000px;height:120px;z-index:99;' +
                    'display:flex;gap:40px;align-items:center;background:#333';
        bar.innerHTML = '<span id="plain">titre</span><button id="button">x</button>' +
                        '<div class="no-drag" id="excluded"><span id="inner">menu</span></div>' +
                        '<div class="drag-region" id="classed">zone</div>' +
                        '<div data-drag-region="false" id="unmarked">texte</div>';
        document.body.appendChild(bar);
        window.pressed = [];
        for (const el of [bar, ...bar.querySelectorAll('*')]) {
          el.addEventListener('mousedown', (event) => {
            if (event.currentTarget === event.target) window.pressed.push(event.target.id);
          });
        }""")
    pointer = e2e.pointer()
    session = launcher.session

    def press(target, drag_by=(0, 0)):
        window = session.window_rect()
        x, y = session.execute("""const box = document.getElementById(arguments[0])
            .getBoundingClientRect(); return [box.left + box.width / 2, box.top + box.height / 2];""",
            target)
        x, y = window["x"] + x, window["y"] + y
        pointer.move(x - 3, y)
        pointer.move(x, y)
        # The page reports the region under the pointer as it moves; a player's press comes
        # long after that.
        session.execute_async("setTimeout(arguments[0], 300);")
        pointer.button(True)
        for step in range(1, 6):
            pointer.move(x + drag_by[0] * step / 5, y + drag_by[1] * step / 5)
            session.execute_async("setTimeout(arguments[0], 30);")
        pointer.button(False)
        session.execute_async("setTimeout(arguments[0], 200);")
        after = session.window_rect()
        return after["x"] - window["x"], after["y"] - window["y"]

    assert press("plain", (40, 25)) == (40, 25)
    assert press("classed", (-20, 10)) == (-20, 10)
    assert press("button", (30, 30)) == (0, 0)
    assert press("inner", (30, 30)) == (0, 0)
    assert press("unmarked", (30, 30)) == (0, 0)
    pressed = session.execute("return window.pressed;")
    assert pressed == ["button", "inner", "unmarked"], pressed


def call_builtin(launcher, name, ends_session=False):
    """Calls a built-in operation; skips the test where the build refuses it. An operation that
    ends the launcher ends the WebDriver session with it: that is its answer."""
    try:
        ok, value = launcher.invoke(name, timeout=30)
    except webdriver.WebDriverError:
        if ends_session:
            return None
        raise
    if value == json.dumps(f"Command {name} not allowed by ACL"):
        raise Skip(f"{name} is not available in this build")
    return ok, value


def has_ended(pid):
    """Gone, or a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] == "Z"
    except OSError:  # it went between the directory lookup and the read
        return True


def test_minimize_and_close_from_the_page_end_the_launcher(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    [pid] = launcher.launcher_pids()
    assert call_builtin(launcher, "plugin:window|minimize") == (True, "null")
    assert launcher.invoke("check_client")[0]
    call_builtin(launcher, "plugin:window|close", ends_session=True)
    wait_for(lambda: has_ended(pid), 30, what="the launcher to end")


def test_restart_from_the_page_starts_the_launcher_anew(e2e):
    launcher = e2e.launch(e2e.launcher_folder())
    [first] = launcher.launcher_pids()
    call_builtin(launcher, "plugin:process|restart", ends_session=True)

    def restarted():
        executable = os.path.join(launcher.folder, e2e.launcher_name).encode()
        for pid in descendants(os.getpid()):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if pid != first and f.read().split(b"\0")[0] == executable:
                        return pid
            except OSError:
                pass
        return None

    wait_for(restarted, 30, what="a new launcher")


def test_exit_status_101_without_a_display(e2e):
    folder = e2e.launcher_folder()
    env = e2e.env()
    del env["DISPLAY"]
    env.pop("GDK_BACKEND")
    result = subprocess.run([os.path.join(folder, e2e.launcher_name)], env=env, cwd=folder,
                            capture_output=True, timeout=60)
    assert result.returncode == 101, result
    assert "Échec du lancement du back end" in result.stderr.decode(), result.stderr


def test_exit_status_101_when_the_web_process_dies(e2e):
    folder = e2e.launcher_folder()
    launcher = e2e.start_launcher(folder)

    def web_process():
        for pid in descendants(launcher.pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"WebKitWebProcess" in f.read():
                        return pid
            except OSError:
                pass
        return None

    os.kill(wait_for(web_process, 30, what="the web process"), signal.SIGKILL)
    assert launcher.popen.wait(60) == 101
    assert "Échec du lancement du back end" in launcher.output()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_page_dialogs_show_in_the_launchers_own_modal_box(e2e):
    """The page's update prompt (a confirm) in a box of the launcher's own over the real window:
    the launcher's name as title, the page's text as it is, Annuler and OK. The page waits for
    the answer: Escape answers no and nothing is fetched, Enter answers yes and the release is
    installed. (Under WebDriver the webview's own box stays, for WebDriver's alert commands.)"""
    artifact, version = e2e.next_release()
    root = os.path.join(e2e.test_dir, "dist")
    os.makedirs(root)
    server = e2e.distribution_server(root)
    e2e.publish_launcher(root, artifact, version)
    folder = e2e.launcher_folder()
    original = digest(os.path.join(folder, e2e.launcher_name))
    log = os.path.join(e2e.test_dir, "dialogs.jsonl")
    display = x11_windows.Display(e2e.xvfb.display)
    try:
        answer_the_update_prompt(e2e, display, folder, server, log, version, artifact, original)
    finally:
        display.close()


def answer_the_update_prompt(e2e, display, folder, server, log, version, artifact, original):
    release = f"/repo/launcher/vortelund-launcher-{version}"
    executable = os.path.join(folder, e2e.launcher_name)

    def box_of(launcher):
        owned = display.windows_of({launcher.pid})
        boxes = [w for w in owned if display.transient_for(w) in owned]
        return boxes[0] if boxes else None

    def boxes_shown():
        with contextlib.suppress(OSError), open(log) as f:
            return [json.loads(line) for line in f]
        return []

    for count, (key, label) in enumerate((("Escape", "refused"), ("Return", "accepted")), 1):
        launcher = e2e.start_launcher(folder, LAUNCHER_TEST_DIALOG_LOG=log)
        box = wait_for(lambda: box_of(launcher), 90, what="the launcher's update prompt")
        assert display.title(box) == "Vortelund Launcher"
        shown = wait_for(lambda: len(boxes_shown()) == count and boxes_shown(), 10,
                         what="the box's record")
        assert shown[-1] == {
            "title": "Vortelund Launcher",
            "text": f"Une nouvelle version du launcher ({version}) est disponible.\n\n"
                    "Mettre à jour maintenant ?",
            "modal": True,
            "buttons": ["Annuler", "OK"],
        }, shown
        time.sleep(0.5)  # the box takes the keyboard once it is on screen
        display.screenshot(e2e.screenshot_path(f"page-dialog-{label}"))
        assert release not in server.access_log(), "the page went on before the answer"
        display.press_key(box, key)
        if label == "refused":
            wait_for(lambda: not box_of(launcher), 15, what="the box to close on Escape")
            time.sleep(3)  # what the page would fetch after a yes
            assert launcher.popen.poll() is None
            assert release not in server.access_log()
            assert digest(executable) == original
            launcher.stop()
        else:
            wait_for(lambda: digest(executable) == digest(artifact), 60,
                     what="the release installed after Enter")
            assert release in server.access_log()
