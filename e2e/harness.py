"""Shared fixture of the whole-program tests.

Each test function `test_*(e2e)` in e2e/test_*.py receives one `E2E` object. Everything it makes
through that object (launcher folders, launcher sessions, servers) is ended or removed after the
test, whatever its outcome. One Xvfb display serves the whole run.

Distribution server: the launcher under test trusts the CA file it was built with
(LAUNCHER_EXTRA_CA_FILE) and talks to LAUNCHER_SERVER_URL. The test build made by scripts/test
fixes both: https://127.0.0.1:18443 and <build dir>/e2e/ca/ca.pem. `e2e.distribution_server(root)`
creates that CA (once) and a server certificate for 127.0.0.1, and starts nginx on that port
serving `root`; it skips the test when the launcher was built with other settings.

Launcher releases: the test build trusts the public key of the pair in <build dir>/e2e/updater-key/
(LAUNCHER_UPDATER_PUBKEY; scripts/test makes the pair with minisign before it configures) and
comes with a newer release of itself, vortelund-launcher-next, which reports another version
(e2e/CMakeLists.txt). `e2e.publish_launcher(root, artifact, version)` publishes a release as an
operator does, with vortelund-publish: signed with that key, named by the feed
/repo/launcher/latest.json. It skips the test when the launcher trusts another key.

Only processes started here are ended, by their process id (with the children they started).
"""

import contextlib
import ctypes
import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

import webdriver

E2E_SERVER_PORT = 18443
REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE_TEMPLATE = os.path.join(REPOSITORY, "deploy", "nginx-local.conf.in")


class Skip(Exception):
    """Raised by a test that cannot run in this build; counted as skipped."""


def kind_of(launcher):
    """Which launcher a run drives: "wine" for the Windows .exe, "linux" otherwise."""
    return "wine" if launcher.endswith(".exe") else "linux"


def launchers(*kinds):
    """Marks a scenario for the launchers it runs against: "linux", the Linux launcher of the
    run, and "wine", the Windows .exe under wine. Unmarked tests drive the Linux window."""
    def mark(test):
        test.launchers = kinds
        return test
    return mark


def flip_one_byte(path):
    """Changes one byte in the middle of the file, keeping its size."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0x01]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(pid):
    """Process ids started by `pid`, directly or not, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def running(pid):
    """True while `pid` is a process that has not exited (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def wait_for(predicate, timeout, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Process:
    """A process started by the harness; stop() ends it and what it started."""

    def __init__(self, args, log_path, env=None, cwd=None, pass_fds=()):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                      stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                      pass_fds=pass_fds)
        self.pid = self.popen.pid

    def stop(self, grace=5):
        family = descendants(self.pid) if self.popen.poll() is None else []
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(grace)
        for pid in family:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGKILL)
        self.log.close()

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")


class Xvfb:
    def __init__(self, work_dir):
        read_fd, write_fd = os.pipe()
        self.process = Process(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                                "-nolisten", "tcp"], os.path.join(work_dir, "xvfb.log"),
                               pass_fds=(write_fd,))
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.stop()
            raise RuntimeError("Xvfb did not start: " + self.process.output())
        self.display = ":" + number

    def stop(self):
        self.process.stop()


class Pointer:
    """Real pointer input on the test display (XTEST): what the window sees is what a player's
    mouse produces, unlike WebDriver input, which goes to the page directly."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError(f"cannot open display {display}")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(x), int(y), 0)
        self.x11.XFlush(self.display)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


class CertificateAuthority:
    """A test CA (ca.pem, ca.key) and a server certificate for 127.0.0.1 beside it."""

    def __init__(self, ca_file):
        self.ca_file = os.path.abspath(ca_file)
        folder = os.path.dirname(self.ca_file)
        self.ca_key = os.path.join(folder, "ca.key")
        self.server_cert = os.path.join(folder, "server.pem")
        self.server_key = os.path.join(folder, "server.key")
        if all(os.path.exists(p) for p in (self.ca_file, self.ca_key, self.server_cert,
                                             self.server_key)):
            return
        os.makedirs(folder, exist_ok=True)

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                "-subj", "/CN=Vortelund Test CA", "-keyout", self.ca_key, "-out", self.ca_file,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        request = os.path.join(folder, "server.csr")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", self.server_key, "-out", request)
        extensions = os.path.join(folder, "server.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", request, "-CA", self.ca_file, "-CAkey", self.ca_key,
                "-CAcreateserial", "-days", "3650", "-out", self.server_cert,
                "-extfile", extensions)

    def client_context(self):
        return ssl.create_default_context(cafile=self.ca_file)


class Nginx:
    """nginx serving `root` over HTTPS on 127.0.0.1:`port` with a certificate of `ca`, under the
    operators' site rules (deploy/nginx-local.conf.in); `limit_rate` slows every answer down;
    `site_changes`, pairs (text, replacement), each made exactly once, depart from the rules."""

    def __init__(self, root, port, ca, work_dir, limit_rate=None, site_changes=()):
        self.folder = os.path.join(work_dir, f"site-{port}")
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        with open(SITE_TEMPLATE) as f:
            config = f.read()
        for key, value in {"@DIR@": self.folder, "@ROOT@": os.path.abspath(root),
                           "@PORT@": str(port), "@CERT@": ca.server_cert,
                           "@KEY@": ca.server_key}.items():
            config = config.replace(key, value)
        # The template runs as a daemon; here nginx stays a child of the test so it is ended
        # with it.
        own = "daemon off;\nmaster_process off;\n"
        if os.geteuid() == 0:
            own += f"user {pwd.getpwuid(0).pw_name};\n"
        config = self._replace_once(config, "daemon on;\n", own)
        if limit_rate:
            root_line = f"root {os.path.abspath(root)};"
            config = self._replace_once(config, root_line,
                                        f"{root_line}\n        limit_rate {limit_rate};")
        for old, new in site_changes:
            config = self._replace_once(config, old, new)
        path = os.path.join(self.folder, "nginx.conf")
        with open(path, "w") as f:
            f.write(config)
        self.url = f"https://127.0.0.1:{port}"
        self.process = Process(["nginx", "-c", path, "-e",
                                        os.path.join(self.folder, "error.log")],
                                       os.path.join(self.folder, "stdout.log"))
        context = ca.client_context()

        def ready():
            if self.process.popen.poll() is not None:
                raise RuntimeError("nginx ended: " + self.error_log() + self.process.output())
            with contextlib.suppress(OSError):
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    with context.wrap_socket(s, server_hostname="127.0.0.1"):
                        return True
            return False

        wait_for(ready, 15, what="nginx with the site rules")

    @staticmethod
    def _replace_once(text, old, new):
        if text.count(old) != 1:
            raise AssertionError(f"{SITE_TEMPLATE} no longer holds exactly one {old!r}")
        return text.replace(old, new)

    def _read(self, name):
        with contextlib.suppress(OSError), open(os.path.join(self.folder, name)) as f:
            return f.read()
        return ""

    def error_log(self):
        return self._read("error.log")

    def access_log(self):
        return self._read("access.log")

    def stop(self):
        self.process.stop()


class LauncherSession:
    """The launcher started by WebKitWebDriver from `folder`, driven through WebDriver."""

    def __init__(self, e2e, folder, env, leave_prompts=False):
        self.folder = folder
        self.launcher_name = e2e.launcher_name
        port = free_port()
        self.driver = Process(["WebKitWebDriver", f"--port={port}"],
                              os.path.join(e2e.test_dir, f"webdriver-{port}.log"), env=env)
        base_url = f"http://127.0.0.1:{port}"
        try:
            wait_for(lambda: self._ready(base_url), 15, what="WebKitWebDriver")
            capabilities = {
                "webkitgtk:browserOptions": {
                    "binary": os.path.join(folder, e2e.launcher_name),
                    "args": ["--automation"],
                },
            }
            if leave_prompts:
                capabilities["unhandledPromptBehavior"] = "ignore"
            self.session = webdriver.Session(base_url, capabilities, timeout=60)
            # A script run while the page opens a dialog would close that dialog.
            if not leave_prompts:
                self.wait_for_bridge()
        except BaseException:
            self.driver.stop()
            raise

    @staticmethod
    def _ready(base_url):
        with contextlib.suppress(OSError, webdriver.WebDriverError):
            return webdriver.request(base_url, "GET", "/status", timeout=2) is not None
        return False

    def wait_for_bridge(self, timeout=30):
        return self.session.execute_async(
            """const done = arguments[arguments.length - 1];
               const check = () => (window.__launcher && document.readyState === 'complete')
                 ? done(true) : setTimeout(check, 50);
               check();""", timeout=timeout)

    def launcher_pids(self):
        """The launcher processes below the driver (the one it started, and any restart)."""
        found = []
        for pid in descendants(self.driver.pid):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0] == os.path.join(self.folder,
                                                            self.launcher_name).encode():
                    found.append(pid)
        return found

    def invoke(self, name, args=None, timeout=60):
        """The call's outcome as (ok, JSON text of the value): the text keeps member order."""
        result = self.session.execute_async(
            """const [name, args, done] = arguments;
               window.__launcher.invoke(name, args).then(
                 (value) => done([true, JSON.stringify(value)]),
                 (error) => done([false, JSON.stringify(error)]));""",
            name, args if args is not None else {}, timeout=timeout)
        return result[0], result[1]

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(self.session.screenshot())
        return path

    def close(self):
        """Ends the launcher and waits until it has exited, so the next launcher in the same
        folder never meets this one's folder lock."""
        pids = self.launcher_pids()
        with contextlib.suppress(Exception):
            self.session.delete()
        self.driver.stop()
        wait_for(lambda: not any(running(pid) for pid in pids), 15,
                 what="the closed launcher to exit")


class E2E:
    def __init__(self, launcher, build_dir, server_url, ca_file, updater_pubkey="",
                 next_launcher="", next_version="", publisher="", manifest_pubkey="",
                 key_dir="", stand_in=""):
        self.launcher = os.path.abspath(launcher)
        self.launcher_name = os.path.basename(self.launcher)
        self.kind = kind_of(self.launcher)
        self.build_dir = os.path.abspath(build_dir)
        self.artifacts = os.path.join(self.build_dir, "e2e")
        self.key_dir = os.path.abspath(key_dir) if key_dir else self.artifacts
        self.stand_in = stand_in and os.path.abspath(stand_in)
        self.server_url = server_url
        self.ca_file = ca_file
        self.updater_pubkey = updater_pubkey.strip()
        self.manifest_pubkey = manifest_pubkey.strip()
        self.next_launcher = next_launcher and os.path.abspath(next_launcher)
        self.next_version = next_version
        self.publisher = publisher and os.path.abspath(publisher)
        os.makedirs(self.artifacts, exist_ok=True)
        # Processes our launchers start (a restarted launcher) stay below this one when their
        # parent ends, so the end of each test finds and ends them.
        libc = ctypes.CDLL(None, use_errno=True)
        pr_set_child_subreaper = 36
        libc.prctl(pr_set_child_subreaper, 1, 0, 0, 0)
        self.run_dir = tempfile.mkdtemp(prefix="vortelund-e2e-")
        self.xvfb = Xvfb(self.run_dir)
        self.test_dir = self.run_dir
        self._cleanups = []

    # Per-test resources -------------------------------------------------------------------

    def begin_test(self, name):
        self.test_name = name
        self.test_dir = tempfile.mkdtemp(prefix=name + "-", dir=self.run_dir)
        self.home = os.path.join(self.test_dir, "home")
        os.makedirs(self.home)
        self._cleanups = []

    def end_test(self):
        for cleanup in reversed(self._cleanups):
            with contextlib.suppress(Exception):
                cleanup()
        self._cleanups = []
        for pid in descendants(os.getpid()):
            if pid != self.xvfb.process.pid:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass

    def env(self, **extra):
        """The environment of a launcher: the test display and a private home."""
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DISPLAY")}
        env.update({
            "DISPLAY": self.xvfb.display,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "LAUNCHER_TEST_URL_LOG": os.path.join(self.test_dir, "opened-urls.txt"),
            "GDK_BACKEND": "x11",
        })
        env.update(extra)
        return env

    def launcher_folder(self, files=()):
        """A new launcher folder holding a copy of the launcher and the given relative paths
        (names ending in "/" are folders)."""
        folder = os.path.realpath(tempfile.mkdtemp(prefix="launcher-", dir=self.test_dir))
        shutil.copy2(self.launcher, os.path.join(folder, self.launcher_name))
        for relative in files:
            path = os.path.join(folder, relative)
            if relative.endswith("/"):
                os.makedirs(path, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(path), exist_ok=True)
                open(path, "wb").close()
        return folder

    def launch(self, folder, leave_prompts=False, **env):
        """The launcher in `folder` under WebDriver, once its page can call the back end; with
        `leave_prompts`, as soon as it runs, and the page's dialogs stay open for the test."""
        session = LauncherSession(self, folder, self.env(**env), leave_prompts)
        self._cleanups.append(session.close)
        return session

    def start_launcher(self, folder, args=(), **env):
        """The launcher started directly (no WebDriver); the caller waits for it or stops it."""
        process = Process([os.path.join(folder, self.launcher_name), *args],
                          os.path.join(self.test_dir, "launcher.log"), env=self.env(**env),
                          cwd=folder)
        self._cleanups.append(process.stop)
        return process

    def pointer(self):
        pointer = Pointer(self.xvfb.display)
        self._cleanups.append(pointer.close)
        return pointer

    def opened_urls(self):
        with contextlib.suppress(OSError), open(os.path.join(self.test_dir,
                                                             "opened-urls.txt")) as f:
            return f.read().splitlines()
        return []

    def screenshot_path(self, label):
        return os.path.join(self.artifacts, f"screenshot-{label}.png")

    # Distribution server ----------------------------------------------------------------

    def certificate_authority(self, ca_file=None):
        return CertificateAuthority(ca_file or os.path.join(self.test_dir, "ca", "ca.pem"))

    def nginx(self, root, port=None, ca=None, limit_rate=None, site_changes=()):
        """nginx on 127.0.0.1 serving `root` over HTTPS; a test CA of its own unless given."""
        server = Nginx(root, port or free_port(), ca or self.certificate_authority(),
                       self.test_dir, limit_rate, site_changes)
        self._cleanups.append(server.stop)
        return server

    def distribution_server(self, root, limit_rate=None, site_changes=()):
        """nginx at the address and with the CA the launcher under test was built with (the
        Windows launcher reaches it by name: under wine an address fails the name check)."""
        expected = [f"https://{host}:{E2E_SERVER_PORT}" for host in ("127.0.0.1", "localhost")]
        if self.server_url not in expected or not self.ca_file:
            raise Skip(f"launcher built for {self.server_url!r} with CA {self.ca_file!r}; "
                       f"whole-program server tests need one of {expected} and a CA file path")
        return self.nginx(root, E2E_SERVER_PORT, self.certificate_authority(self.ca_file),
                          limit_rate, site_changes)

    # Launcher releases ------------------------------------------------------------------------

    def publish_tool(self, *args):
        if not self.publisher or not os.path.exists(self.publisher):
            raise Skip("no vortelund-publish given to the run")
        result = subprocess.run([*self.publisher_command(), *args], capture_output=True,
                                timeout=120)
        if result.returncode != 0:
            raise AssertionError(f"vortelund-publish {args[0]} failed: "
                                 + result.stderr.decode(errors="replace"))
        return result

    def publisher_command(self):
        """The operators' tool as a command; the Windows one runs under wine (its paths, given
        as Linux paths, resolve on wine's drive of the whole file system)."""
        return ["wine", self.publisher] if self.publisher.endswith(".exe") else [self.publisher]

    def update_key_pair(self):
        """(public key file, secret key file) of the pair the launcher under test trusts."""
        folder = os.path.join(self.key_dir, "updater-key")
        public = os.path.join(folder, "vortelund-update.pub")
        secret = os.path.join(folder, "vortelund-update.key")
        with contextlib.suppress(OSError), open(public) as f:
            if self.updater_pubkey and f.read().splitlines()[-1:] == [self.updater_pubkey]:
                return public, secret
        raise Skip(f"the launcher does not trust the key in {folder}")

    def manifest_secret_key(self):
        """The secret key of the manifest key pair the launcher under test trusts (scripts/test
        makes it beside the updater's), or None when the launcher reads unsigned manifests."""
        if not self.manifest_pubkey:
            return None
        folder = os.path.join(self.key_dir, "manifest-key")
        with contextlib.suppress(OSError), open(os.path.join(folder, "vortelund-manifest.pub")) as f:
            if f.read().splitlines()[-1:] == [self.manifest_pubkey]:
                return os.path.join(folder, "vortelund-manifest.key")
        raise Skip(f"the launcher does not trust the manifest key in {folder}")

    def new_key_pair(self, name):
        """A key pair the launcher under test knows nothing of."""
        public = os.path.join(self.test_dir, name + ".pub")
        secret = os.path.join(self.test_dir, name + ".key")
        self.publish_tool("keygen", "--for", "releases", "--public-key", public,
                          "--secret-key", secret)
        return public, secret

    def next_release(self):
        """(executable, version) of the newer release of the launcher under test."""
        if not self.next_launcher or not os.path.exists(self.next_launcher):
            raise Skip("no newer launcher release given to the run")
        return self.next_launcher, self.next_version

    def publish_launcher(self, root, artifact, version, key_pair=None, alter=None,
                         platform="linux-x86_64"):
        """Publishes `artifact` as launcher release `version` on the distribution tree `root`:
        signed with the trusted key (or `key_pair`), then named by the feed. `alter(path)`
        changes the served file after signing. Gives the served file's path."""
        public, secret = key_pair or self.update_key_pair()
        folder = os.path.join(root, "repo", "launcher")
        os.makedirs(folder, exist_ok=True)
        name = f"vortelund-launcher-{version}"
        served = os.path.join(folder, name)
        shutil.copyfile(artifact, served)
        self.publish_tool("sign", "--secret-key", secret, "--version", version,
                          "--platform", platform, served)
        self.publish_tool("feed", "--version", version, "--notes", f"Version {version}",
                          "--url", f"{self.server_url}/repo/launcher/{name}",
                          "--public-key", public,
                          "--output", os.path.join(folder, "latest.json"), served)
        if alter:
            alter(served)
        return served

    def close(self):
        self.xvfb.stop()
        shutil.rmtree(self.run_dir, ignore_errors=True)
