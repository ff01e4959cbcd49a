"""The operators' site rules (deploy/nginx-local.conf.in, the same as deploy/nginx.conf) answer
what the deploy guide says they answer."""

import os
import urllib.error
import urllib.request


def test_site_answers_types_caching_and_missing_names_as_the_guide_says(e2e):
    root = os.path.join(e2e.test_dir, "www")
    files = {
        "repo/client/new-manifest.json": '{"files":{}}',
        "repo/client/new-manifest.json.minisig": "untrusted comment: x\nRUx\n",
        "repo/client/Data/common.MPQ": "mpq",
        "repo/launcher/vortelund-launcher-1.0.1.minisig": "untrusted comment: x\nRUx\n",
        "breaking-news/index.txt": "Actu Serveur",
    }
    for relative, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
        with open(os.path.join(root, relative), "w") as f:
            f.write(text)
    ca = e2e.certificate_authority()
    server = e2e.nginx(root, ca=ca)
    context = ca.client_context()

    def get(path):
        try:
            with urllib.request.urlopen(server.url + path, context=context, timeout=15) as r:
                return r.status, r.headers.get("Content-Type"), r.headers.get("Cache-Control")
        except urllib.error.HTTPError as error:
            return error.code, None, None

    cases = [
        ("/repo/client/new-manifest.json", (200, "application/json", "no-cache")),
        ("/repo/client/new-manifest.json.minisig", (200, "text/plain; charset=utf-8", "no-cache")),
        ("/repo/launcher/vortelund-launcher-1.0.1.minisig",
         (200, "text/plain; charset=utf-8", None)),
        ("/repo/client/Data/common.MPQ", (200, "application/octet-stream", None)),
        ("/repo/launcher/latest.json", (204, None, "no-cache")),
        ("/breaking-news/", (200, "text/plain; charset=utf-8", "no-cache")),
        # Folders answer like missing names, never 403.
        ("/repo/client/", (404, None, None)),
        ("/repo/client/Data/", (404, None, None)),
        ("/repo/", (404, None, None)),
        ("/", (404, None, None)),
        ("/repo/client/absent.MPQ", (404, None, None)),
    ]
    answers = {path: get(path) for path, _ in cases}
    assert answers == dict(cases), answers
