"""A distribution server as operators run it, for the whole-program tests.

`Distribution(e2e)` is a published tree in the test's folder: client files below repo/client/,
the three manifests written by the real publisher (`vortelund-publish manifest`) and the news
text at breaking-news/index.txt. `serve()` starts nginx with the site rules operators are given
(deploy/nginx-local.conf.in) at the address and with the CA the launcher under test was built
with; `limit_rate` slows every answer down so a download lasts long enough to be watched.
"""

import contextlib
import os
import pwd
import socket
import subprocess

import harness

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE_TEMPLATE = os.path.join(REPOSITORY, "deploy", "nginx-local.conf.in")
MANIFESTS = ("install-manifest.json", "new-manifest.json", "required-manifest.json")


class SiteServer:
    """nginx serving `root` on 127.0.0.1:`port` with the operators' site rules."""

    def __init__(self, root, port, ca, work_dir, limit_rate=None):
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
        path = os.path.join(self.folder, "nginx.conf")
        with open(path, "w") as f:
            f.write(config)
        self.url = f"https://127.0.0.1:{port}"
        self.process = harness.Process(["nginx", "-c", path, "-e",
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

        harness.wait_for(ready, 15, what="nginx with the site rules")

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


class Distribution:
    """A published tree below the test's folder."""

    def __init__(self, e2e):
        self.e2e = e2e
        self.root = os.path.join(e2e.test_dir, "www")
        self.client = os.path.join(self.root, "repo", "client")
        self.publisher = os.path.join(e2e.build_dir, "vortelund-publish")
        os.makedirs(self.client, exist_ok=True)

    def write(self, relative, data):
        path = os.path.join(self.client, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def remove(self, relative):
        os.remove(os.path.join(self.client, relative))

    def publish(self, version):
        """Writes the three manifests with the operators' tool; gives the manifest text."""
        if not os.access(self.publisher, os.X_OK):
            raise AssertionError(f"the publisher is not built: {self.publisher}")
        result = subprocess.run([self.publisher, "manifest", "--version", version,
                                 "--last-update", f"version {version}", self.client],
                                capture_output=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError("vortelund-publish manifest failed: "
                                 + result.stderr.decode(errors="replace"))
        return self.manifest_text()

    def manifest_text(self, name="new-manifest.json"):
        with open(os.path.join(self.client, name), encoding="utf-8") as f:
            return f.read()

    def client_files(self):
        """Every published client file (manifests left out) as {relative path: content}."""
        files = {}
        for folder, _, names in os.walk(self.client):
            for name in names:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, self.client).replace(os.sep, "/")
                if relative not in MANIFESTS:
                    with open(path, "rb") as f:
                        files[relative] = f.read()
        return files

    def write_news(self, text):
        folder = os.path.join(self.root, "breaking-news")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.txt"), "w", encoding="utf-8") as f:
            f.write(text)

    def serve(self, limit_rate=None):
        """The tree served where the launcher under test looks for its server."""
        e2e = self.e2e
        expected = f"https://127.0.0.1:{harness.E2E_SERVER_PORT}"
        if e2e.server_url != expected or not e2e.ca_file:
            raise harness.Skip(f"launcher built for {e2e.server_url!r} with CA {e2e.ca_file!r}; "
                               f"distribution tests need {expected} and a CA file path")
        server = SiteServer(self.root, harness.E2E_SERVER_PORT,
                            e2e.certificate_authority(e2e.ca_file), e2e.test_dir, limit_rate)
        e2e._cleanups.append(server.stop)
        return server
