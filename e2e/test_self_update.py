"""The launcher's self-update: a newer signed release on the distribution server is offered,
installed over the launcher's own file and started; a release that fails its signature check
is refused and the running launcher stays as it was."""

import base64
import contextlib
import hashlib
import json
import os
import signal

import webdriver
from harness import descendants, flip_one_byte, wait_for

DOWNLOAD_AND_INSTALL = """
    const [rid, done] = arguments;
    const messages = [];
    window.__launcher.invoke('plugin:updater|download_and_install',
                             { rid, onEvent: (message) => messages.push(message) }).then(
      (value) => done({ ok: true, value, messages }),
      (error) => done({ ok: false, value: error, messages }));"""


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def distribution_tree(e2e):
    root = os.path.join(e2e.test_dir, "dist")
    os.makedirs(root)
    e2e.distribution_server(root)
    return root


def wait_for_label(launcher, label):
    """The main button's label; once it leaves "Chargement...", the page's own update check at
    start is over."""
    wait_for(lambda: launcher.session.execute(
        "return document.getElementById('playButtonText').textContent.trim();") == label,
        30, what=f"the label {label!r}")


def launcher_running_from(path, other_than=()):
    """A process started by this run whose executable is the file now at `path`."""
    wanted = os.stat(path)
    for pid in descendants(os.getpid()):
        if pid in other_than:
            continue
        with contextlib.suppress(OSError):
            running = os.stat(f"/proc/{pid}/exe")
            if (running.st_dev, running.st_ino) == (wanted.st_dev, wanted.st_ino):
                return pid
    return None


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(") ", 1)[1][0]
    except OSError:
        return True
    if state != "Z":
        return False
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)
    return True


def end_process(pid):
    os.kill(pid, signal.SIGTERM)
    wait_for(lambda: ended(pid), 30, what=f"process {pid} to end")


def assert_runs_version(e2e, folder, version):
    """A new WebDriver session on the launcher in `folder` reports `version`, and the published
    feed offers it nothing newer."""
    launcher = e2e.launch(folder)
    reported = launcher.invoke("plugin:app|version")
    assert reported == (True, json.dumps(version)), reported
    offered = launcher.invoke("plugin:updater|check")
    assert offered == (True, "null"), offered
    launcher.close()


def key_id(public_key_file):
    with open(public_key_file) as f:
        raw = base64.b64decode(f.read().splitlines()[-1])
    # Spelled as minisign spells it: upper-case hex without leading zeros.
    return raw[2:10][::-1].hex().upper().lstrip("0") or "0"


def test_a_newer_signed_release_is_offered_installed_and_started(e2e):
    artifact, version = e2e.next_release()
    root = distribution_tree(e2e)
    folder = e2e.launcher_folder()
    executable = os.path.join(folder, e2e.launcher_name)
    launcher = e2e.launch(folder)
    # Published once the page has made its own check at start, so only the test installs it.
    wait_for_label(launcher, "INSTALLER")
    served = e2e.publish_launcher(root, artifact, version)
    with open(os.path.join(root, "repo", "launcher", "latest.json")) as f:
        feed = json.load(f)

    ok, answer = launcher.invoke("plugin:updater|check")
    assert ok, answer
    description = json.loads(answer)
    assert list(description) == ["rid", "currentVersion", "version", "date", "body", "rawJson"]
    assert {key: description[key] for key in ("currentVersion", "version", "date", "body")} == {
        "currentVersion": "1.0.0", "version": version, "date": feed["pub_date"],
        "body": f"Version {version}"}
    assert description["rawJson"] == feed

    result = launcher.session.execute_async(DOWNLOAD_AND_INSTALL, description["rid"], timeout=120)
    assert (result["ok"], result["value"]) == (True, None), result["value"]
    messages = result["messages"]
    size = os.path.getsize(served)
    assert messages[0] == {"event": "Started", "data": {"contentLength": size}}, messages[0]
    assert messages[-1] == {"event": "Finished"}, messages[-1]
    pieces = messages[1:-1]
    assert pieces and all(m["event"] == "Progress" for m in pieces), pieces[:3]
    assert sum(m["data"]["chunkLength"] for m in pieces) == size

    # The release took the launcher's place, executable, with nothing left beside it; the
    # running launcher goes on until the page restarts it.
    assert digest(executable) == digest(artifact)
    assert os.access(executable, os.X_OK)
    assert os.listdir(folder) == [e2e.launcher_name]
    assert launcher.invoke("plugin:app|version") == (True, '"1.0.0"')

    [first] = launcher.launcher_pids()
    try:
        launcher.invoke("plugin:process|restart", timeout=30)
    except webdriver.WebDriverError:
        pass  # the session ends with the launcher that answered
    restarted = wait_for(lambda: launcher_running_from(executable, (first,)), 30,
                         what="the launcher restarted from the new file")
    wait_for(lambda: ended(first), 30, what="the old launcher to end")
    launcher.close()
    end_process(restarted)
    assert_runs_version(e2e, folder, version)


def test_a_release_failing_its_signature_is_refused_and_the_launcher_stays(e2e):
    artifact, version = e2e.next_release()
    trusted_public, _ = e2e.update_key_pair()
    other = e2e.new_key_pair("other")

    cases = [
        ("one byte changed after signing", None, flip_one_byte,
         "Signature de la mise à jour invalide : le fichier téléchargé n'est pas celui qui a "
         "été signé"),
        ("signed with a key the launcher does not trust", other, None,
         f"Signature de la mise à jour faite avec une autre clé (clé {key_id(other[0])} au lieu "
         f"de {key_id(trusted_public)})"),
    ]
    root = distribution_tree(e2e)
    folder = e2e.launcher_folder()
    executable = os.path.join(folder, e2e.launcher_name)
    before = digest(executable)
    launcher = e2e.launch(folder)
    wait_for_label(launcher, "INSTALLER")
    [pid] = launcher.launcher_pids()

    for name, key_pair, alter, refusal in cases:
        served = e2e.publish_launcher(root, artifact, version, key_pair, alter)
        ok, answer = launcher.invoke("plugin:updater|check")
        assert ok, (name, answer)
        result = launcher.session.execute_async(DOWNLOAD_AND_INSTALL, json.loads(answer)["rid"],
                                                timeout=120)
        assert (result["ok"], result["value"]) == (False, refusal), (name, result["value"])
        # The whole file came before the check refused it.
        events = [m["event"] for m in result["messages"]]
        assert events[0] == "Started" and events[-1] == "Finished", (name, events[:3])
        assert sum(m["data"]["chunkLength"] for m in result["messages"][1:-1]) == \
            os.path.getsize(served), name

        assert digest(executable) == before, name
        assert os.listdir(folder) == [e2e.launcher_name], name
        assert launcher.launcher_pids() == [pid], name
        assert launcher.invoke("plugin:app|version") == (True, '"1.0.0"'), name


def test_the_page_asks_the_player_and_installs_on_consent(e2e):
    artifact, version = e2e.next_release()
    root = distribution_tree(e2e)
    e2e.publish_launcher(root, artifact, version)
    folder = e2e.launcher_folder()
    executable = os.path.join(folder, e2e.launcher_name)
    launcher = e2e.launch(folder, leave_prompts=True)

    def prompt():
        with contextlib.suppress(webdriver.WebDriverError):
            return launcher.session.alert_text()
        return None

    assert wait_for(prompt, 60, what="the page's update prompt") == (
        f"Une nouvelle version du launcher ({version}) est disponible.\n\n"
        "Mettre à jour maintenant ?")
    [first] = launcher.launcher_pids()
    launcher.session.accept_alert()

    restarted = wait_for(lambda: launcher_running_from(executable, (first,)), 60,
                         what="the page to install the release and restart the launcher")
    assert digest(executable) == digest(artifact)
    # Until the replaced launcher is gone, the new one is still its child, below the driver,
    # and closing the driver's launcher would wait for it too.
    wait_for(lambda: ended(first), 30, what="the replaced launcher to end")
    launcher.close()
    end_process(restarted)
    assert_runs_version(e2e, folder, version)
