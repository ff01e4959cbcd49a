"""A distribution server as operators run it, for the whole-program tests.

`Distribution(e2e)` is a published tree in the test's folder: client files below repo/client/,
the three manifests written and signed (when the launcher under test checks signatures) by the
real publisher (`vortelund-publish manifest`) and the news
text at breaking-news/index.txt. `serve()` starts nginx with the site rules operators are given
(deploy/nginx-local.conf.in) at the address and with the CA the launcher under test was built
with; `limit_rate` slows every answer down so a download lasts long enough to be watched.
"""

import os
import subprocess

import harness

MANIFESTS = ("install-manifest.json", "new-manifest.json", "required-manifest.json")


class Distribution:
    """A published tree below the test's folder."""

    def __init__(self, e2e):
        self.e2e = e2e
        self.root = os.path.join(e2e.test_dir, "www")
        self.client = os.path.join(self.root, "repo", "client")
        self.publisher = e2e.publisher or os.path.join(e2e.build_dir, "vortelund-publish")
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
        key = self.e2e.manifest_secret_key()
        signing = ["--secret-key", key] if key else []
        command = self.e2e.publisher_command() if self.e2e.publisher else [self.publisher]
        result = subprocess.run([*command, "manifest", "--version", version,
                                 "--last-update", f"version {version}", *signing, self.client],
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
                # The chunk index the publisher writes beside a large file is not a client file.
                if relative.endswith(".chunks") and os.path.exists(path.removesuffix(".chunks")):
                    continue
                if relative not in MANIFESTS and relative.removesuffix(".minisig") not in MANIFESTS:
                    with open(path, "rb") as f:
                        files[relative] = f.read()
        return files

    def write_news(self, text):
        folder = os.path.join(self.root, "breaking-news")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.txt"), "w", encoding="utf-8") as f:
            f.write(text)

    def serve(self, limit_rate=None, site_changes=()):
        """The tree served where the launcher under test looks for its server."""
        return self.e2e.distribution_server(self.root, limit_rate, site_changes)
