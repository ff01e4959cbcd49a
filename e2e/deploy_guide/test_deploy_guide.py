"""The operators' deploy guide (deploy/README.md), run as written: every ```sh block of its
publishing sections, in order, in a throwaway folder standing for the operator's machine, with
the project's own publisher; the web root /srv/vortelund/ is a folder of the test and the
guide's example host is the test's loopback server. The launcher of the run, without a window,
then installs what was published, reads the news and takes the signed release.

The guide has the operator build a launcher that trusts the keys `keygen` just made; a build per
run costs far too long, so once the guide's `keygen` has made and announced a pair, the pair the
launcher of the run trusts (made for the run, beside its build) takes its place under the same
file names."""

import os
import re
import shutil
import subprocess

import harness
from headless import LinuxLauncher, client_on_disk

GUIDE = os.path.join(harness.REPOSITORY, "deploy", "README.md")
# The sections an operator follows to publish; the others build programs, which the run has
# already done.
PUBLISHING = ("2. Publish a client", "3. Publish news", "4. Sign and publish a launcher release")
WEB_ROOT = "/srv/vortelund"
EXAMPLE_HOST = "https://jeu.example.org"
FENCE = re.compile(r"^( *)```(\w*)\n(.*?)^\1```$", re.MULTILINE | re.DOTALL)
WRITE_FILE = re.compile(r"Write `([^`]+)`[^\n]*:\s*$")


def sections(text):
    """{heading: body} of the guide's `## ` sections (a "## " inside a fenced block is text)."""
    found, heading, fenced = {}, None, False
    for line in text.splitlines(keepends=True):
        if line.lstrip(" ").startswith("```"):
            fenced = not fenced
        if line.startswith("## ") and not fenced:
            heading = line[3:].strip()
            found[heading] = ""
        elif heading:
            found[heading] += line
    return found


def steps(body):
    """("sh", commands) for each ```sh block and ("file", path, text) for each ```text block
    that a "Write `path` ...:" line introduces, in the section's order."""
    found = []
    for match in FENCE.finditer(body):
        indent, kind, content = match.groups()
        content = "".join(line[len(indent):] + "\n" for line in content.splitlines())
        if kind == "sh":
            found.append(("sh", content))
        elif kind == "text":
            written = WRITE_FILE.search(body[:match.start()].rstrip(" "))
            assert written, f"a text block that no 'Write `file`' line introduces:\n{content}"
            found.append(("file", written.group(1), content))
    return found


def test_the_deploy_guide_publishes_what_the_launcher_installs(e2e):
    if not e2e.publisher:
        raise harness.Skip("no vortelund-publish given to the run")
    update_pub, update_key = e2e.update_key_pair()
    manifest_key = e2e.manifest_secret_key()
    if not manifest_key:
        raise harness.Skip("the launcher of the run reads unsigned manifests")
    release, version = e2e.next_release()
    with open(GUIDE, encoding="utf-8") as f:
        guide = sections(f.read())
    missing = [name for name in PUBLISHING if name not in guide]
    assert not missing, f"the guide no longer has the sections {missing}"

    operator = os.path.join(e2e.test_dir, "operator")
    www = os.path.join(e2e.test_dir, "www")
    client = os.path.join(www, "repo", "client")
    for folder in (operator, client, os.path.join(www, "repo", "launcher"),
                   os.path.join(www, "breaking-news"), os.path.join(e2e.test_dir, "bin")):
        os.makedirs(folder, exist_ok=True)
    os.symlink(e2e.publisher, os.path.join(e2e.test_dir, "bin", "vortelund-publish"))
    env = dict(os.environ, PATH=os.path.join(e2e.test_dir, "bin") + os.pathsep
               + os.environ["PATH"])
    # Step 1 of publishing a client, in prose: the client's files in the web root.
    published = {"Data/common.MPQ": os.urandom(300_000), "Data/frFR/locale-frFR.MPQ": b"L" * 9000,
                 "Wow.exe": b"MZ game", "Interface/AddOns/Vortelund/Vortelund.toc": b"## Title\n",
                 "WTF/Config.wtf": b'SET locale "frFR"\n'}
    for relative, content in published.items():
        os.makedirs(os.path.dirname(os.path.join(client, relative)), exist_ok=True)
        with open(os.path.join(client, relative), "wb") as f:
            f.write(content)
    # The release the guide signs is the launcher built with a higher version, in its folder.
    shutil.copyfile(release, os.path.join(operator, f"vortelund-launcher-{version}"))
    server_url = f"https://127.0.0.1:{harness.E2E_SERVER_PORT}"

    def local(text):
        return text.replace(WEB_ROOT, www).replace(EXAMPLE_HOST, server_url)

    news = None
    for name in PUBLISHING:
        for step in steps(guide[name]):
            if step[0] == "file":
                _, path, text = step
                with open(local(path), "w", encoding="utf-8") as f:
                    f.write(text)
                news = text if path.endswith("breaking-news/index.txt") else news
                continue
            commands = local(step[1])
            result = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=operator,
                                    env=env, capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, (f"the guide's commands failed in {name!r}:\n"
                                            f"{commands}\n{result.stdout}{result.stderr}")
            for purpose, stem, option, trusted in (
                    ("manifests", "vortelund-manifest", "LAUNCHER_MANIFEST_PUBKEY",
                     (os.path.splitext(manifest_key)[0] + ".pub", manifest_key)),
                    ("releases", "vortelund-update", "LAUNCHER_UPDATER_PUBKEY",
                     (update_pub, update_key))):
                if f"keygen --for {purpose}" not in commands:
                    continue
                # What the guide says keygen prints: the build setting with the new key line.
                with open(os.path.join(operator, stem + ".pub")) as f:
                    key_line = f.read().splitlines()[-1]
                assert f'-D{option}="{key_line}"' in result.stdout + result.stderr, result
                shutil.copyfile(trusted[0], os.path.join(operator, stem + ".pub"))
                shutil.copyfile(trusted[1], os.path.join(operator, stem + ".key"))
    assert news, "the guide's news section wrote no news file"

    e2e.distribution_server(www)
    folder = e2e.launcher_folder()
    launcher = LinuxLauncher(e2e).start(folder)
    answer, _ = launcher.call({"id": 1, "invoke": "install_client"})
    assert answer == {"id": 1, "ok": None}, answer
    assert client_on_disk(folder, published) == published
    answer, _ = launcher.call({"id": 2, "invoke": "check_updates"})
    assert answer == {"id": 2, "ok": False}, answer
    answer, _ = launcher.call({"id": 3, "invoke": "read_news"})
    assert answer == {"id": 3, "ok": news}, answer

    answer, _ = launcher.call({"id": 4, "invoke": "plugin:updater|check"})
    assert answer["ok"]["version"] == version, answer
    answer, _ = launcher.call({"id": 5, "invoke": "plugin:updater|download_and_install",
                               "args": {"rid": answer["ok"]["rid"], "onEvent": True}})
    assert answer == {"id": 5, "ok": None}, answer
    with open(os.path.join(folder, e2e.launcher_name), "rb") as installed, \
            open(release, "rb") as signed:
        assert installed.read() == signed.read()
