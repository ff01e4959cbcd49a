#!/usr/bin/env python3
"""Delta-update benchmark: what the launcher's `update_client` fetches when the player holds the
previous version of one large archive, for four kinds of change, against the two baselines of
the same run: the whole file, and a per-version binary patch of the same pair
(`zstd --patch-from=OLD --long=31`), which the server would have to build and keep for every pair
of versions.

The old archive is random-looking data (AES-CTR keystream of a fixed key, so every run makes the
same bytes), `--size` bytes (1 GiB by default). The changes, each applied to the old archive:
  a  1 % of the bytes overwritten, in ten places spread over the file;
  b  size/64 new bytes (16 MiB of 1 GiB) inserted in the middle;
  c  size/16 new bytes (64 MiB of 1 GiB) appended;
  d  the same bytes, its 4 MiB blocks in another order (nothing new; no goal is set on it).

The old archive is published with the operators' tool (`vortelund-publish manifest`, signed
with a throwaway key that the launcher build trusts) and installed once by the headless launcher.
For each change, the new archive is published in its place as the next version, a copy of that
installation runs `update_client`, and the run reads:
  fetched  body bytes that nginx sent during the update (its access log: manifests, index and
           file ranges, headers and TLS left out); the whole file when no index is used;
  index    the size of the chunk index published beside the archive (none: "-");
  apply    seconds from the request to the launcher's answer, and the CPU seconds of the
           launcher process meanwhile (all its threads, from /proc/PID/stat);
and checks that the updated archive is byte for byte the new one (SHA-256). The zstd patch is
made at level --zstd-level, 3 by default: on random-looking data the patch is all long-distance
matches and literals, so higher levels do not make it smaller (a 1 MiB change in 128 MiB: 1.06 MB
at levels 3 and 9, 1.19 MB at 19) but cost far more (2 s, 31 s and 188 s on this file).

Last, bench_chunking cuts the old archive from memory: the cut points alone, and the whole index
with SHA-256, in GB/s (10^9 bytes) per core of CPU time, beside `openssl speed` of SHA-256 alone
on this machine (without SHA instructions it bounds the index, and much of an update's CPU: the
old copy's chunks and the finished file are hashed).

nginx and the launcher run inside a network namespace that the run makes, at
https://127.0.0.1 with the CA the launcher build trusts; the launcher also runs in a process
namespace of its own (it refuses to install while it sees the game running). Everything the run
makes is removed at the end, also after a failure; only the processes it started are stopped.
Not a test; run as root through bench/delta/run."""

import argparse
import contextlib
import hashlib
import importlib.util
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))

SERVER_URL = "https://127.0.0.1"
SERVER_PORT = 443
ARCHIVE = "Data/patch-4.MPQ"
INDEX_SUFFIX = ".chunks"
BLOCK = 4 << 20  # the reordered blocks of change d
MiB = 1 << 20
CHANGES = {
    "a": "1 % overwritten in 10 places",
    "b": "inserted in the middle",
    "c": "appended",
    "d": "4 MiB blocks reordered",
}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def parse_size(text):
    """Sizes as bench/wan reads them (256M, 1G ...), with its own parser."""
    spec = importlib.util.spec_from_file_location(
        "wan_run", os.path.join(REPOSITORY, "bench", "wan", "run.py"))
    wan = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(wan)
    return wan.parse_size(text)


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


# The archives -----------------------------------------------------------------------------

def keystream(stream, size, out):
    """`size` random-looking bytes, the same for the same `stream` number on every run, written
    to the open file `out`."""
    key = f"{stream:032x}"
    zeros = subprocess.Popen(["head", "-c", str(size), "/dev/zero"], stdout=subprocess.PIPE)
    try:
        run("openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32,
            stdin=zeros.stdout, stdout=out)
    finally:
        zeros.stdout.close()
        zeros.wait()


def keystream_bytes(stream, size, work):
    path = os.path.join(work, "stream.tmp")
    with open(path, "wb") as f:
        keystream(stream, size, f)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def copy_range(source, target, length):
    """Copies `length` bytes from the open file `source` at its position into `target`."""
    while length:
        piece = source.read(min(length, 16 * MiB))
        if not piece:
            raise RuntimeError("the old archive ended early")
        target.write(piece)
        length -= len(piece)


def make_change(name, old, new, size, work):
    """Writes the new archive of change `name` from `old`; gives the bytes that are new in it."""
    rng = random.Random(f"delta-{name}")
    if name == "a":
        shutil.copyfile(old, new)
        region = size // 1000
        fresh = keystream_bytes(11, region * 10, work)
        with open(new, "r+b") as f:
            for place in range(10):
                span = size // 10
                f.seek(place * span + rng.randrange(0, span - region))
                f.write(fresh[place * region:(place + 1) * region])
        return region * 10
    if name in ("b", "c"):
        added = size // 64 if name == "b" else size // 16
        at = size // 2 if name == "b" else size
        with open(old, "rb") as source, open(new, "wb") as target:
            copy_range(source, target, at)
            target.flush()
            keystream(12 if name == "b" else 13, added, target)
            target.seek(0, os.SEEK_END)
            copy_range(source, target, size - at)
        return added
    if name == "d":
        blocks = list(range(size // BLOCK))
        while len(blocks) > 1 and blocks == sorted(blocks):
            rng.shuffle(blocks)
        with open(old, "rb") as source, open(new, "wb") as target:
            for block in blocks:
                source.seek(block * BLOCK)
                copy_range(source, target, BLOCK)
            source.seek(len(blocks) * BLOCK)
            copy_range(source, target, size - len(blocks) * BLOCK)
        return 0
    raise ValueError(name)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(16 * MiB):
            digest.update(piece)
    return digest.hexdigest()


def zstd_patch(old, new, out, level):
    """(patch bytes, seconds) of `zstd --patch-from=old --long=31 -level new`."""
    started = time.monotonic()
    run("zstd", "-q", "-f", f"-{level}", *(["--ultra"] if level > 19 else []), "--long=31",
        f"--patch-from={old}", new, "-o", out)
    seconds = time.monotonic() - started
    size = os.path.getsize(out)
    os.remove(out)
    return size, seconds


# The server and the launcher ----------------------------------------------------------------

LOG_LINE = re.compile(r'"(?P<method>\S+) (?P<path>\S+) [^"]*" (?P<status>\d{3}) (?P<bytes>\d+)')


class Server:
    """nginx with the site rules operators are given, inside a network namespace of its own."""

    def __init__(self, work, tls_dir):
        self.namespace = f"vl-delta-{os.getpid()}"
        self.state = os.path.join(work, "nginx")
        self.root = os.path.join(work, "www")
        self.client = os.path.join(self.root, "repo", "client")
        self.tls_dir = tls_dir
        self.made = False

    def start(self):
        run("ip", "netns", "add", self.namespace)
        self.made = True
        run("ip", "-n", self.namespace, "link", "set", "lo", "up")
        script = (f'source "{REPOSITORY}/scripts/lib/local-server.sh" && '
                  f'start_server "$1" "$2" {SERVER_PORT} "$3"')
        run(*self.inside("bash", "-c", script, "start", self.state, self.root, self.tls_dir))
        probe = ("import socket; socket.create_connection(('127.0.0.1', "
                 f"{SERVER_PORT}), timeout=1)")
        deadline = time.monotonic() + 30
        while subprocess.run(self.inside(sys.executable, "-c", probe),
                             capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("nginx does not answer in the namespace")
            time.sleep(0.2)

    def inside(self, *command):
        return ["ip", "netns", "exec", self.namespace, *command]

    def log_position(self):
        with contextlib.suppress(FileNotFoundError):
            return os.path.getsize(os.path.join(self.state, "access.log"))
        return 0

    def sent_since(self, position):
        """{bytes, index_bytes, requests, ranges} of the requests logged after `position`."""
        # nginx logs a request once its answer is handed over: let the last lines land.
        time.sleep(0.5)
        totals = {"bytes": 0, "index_bytes": 0, "requests": 0, "ranges": 0}
        with open(os.path.join(self.state, "access.log"), encoding="utf-8",
                  errors="replace") as f:
            f.seek(position)
            for line in f:
                match = LOG_LINE.search(line)
                if not match:
                    continue
                sent = int(match["bytes"])
                totals["bytes"] += sent
                totals["requests"] += 1
                if match["path"].endswith(INDEX_SUFFIX):
                    totals["index_bytes"] += sent
                if match["status"] == "206":
                    totals["ranges"] += 1
        return totals

    def close(self):
        with contextlib.suppress(Exception):
            run("bash", "-c", f'source "{REPOSITORY}/scripts/lib/local-server.sh" && '
                'stop_server "$1"', "stop", self.state)
        if self.made:
            subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True)


def publish(publisher, key, client, version):
    started = time.monotonic()
    result = subprocess.run([publisher, "manifest", "--version", str(version), "--last-update",
                             f"version {version}", "--secret-key", key, client],
                            capture_output=True, text=True, timeout=3600)
    if result.returncode != 0:
        raise RuntimeError(f"vortelund-publish manifest failed: {result.stderr}")
    return time.monotonic() - started


def launcher_pid(parent):
    """The launcher below `ip netns exec` (which becomes unshare) and unshare's fork."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
        time.sleep(0.05)
    raise RuntimeError("the launcher did not start")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Launcher:
    """A headless launcher whose folder is `folder`, in the server's network namespace."""

    def __init__(self, server, executable, folder, timeout):
        self.folder, self.timeout = folder, timeout
        home = os.path.join(folder, ".home")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                    "XDG_CONFIG_HOME": os.path.join(home, ".config")})
        self.log_path = os.path.join(folder, ".headless.log")
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                server.inside("unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                              executable, "--headless"),
                cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        try:
            self.pid = launcher_pid(self.process.pid)
        except RuntimeError:
            self.process.kill()
            self.process.wait()
            raise
        self.next_id = 1

    def failed(self, what):
        with open(self.log_path, errors="replace") as f:
            return RuntimeError(f"{what}; the launcher wrote:\n{f.read()[-2000:]}")

    def call(self, command):
        """Runs `command`; gives (wall seconds, launcher CPU seconds)."""
        request_id = self.next_id
        self.next_id += 1
        cpu = cpu_seconds(self.pid)
        started = time.monotonic()
        self.process.stdin.write(json.dumps({"id": request_id, "invoke": command}).encode()
                                 + b"\n")
        self.process.stdin.flush()
        for raw in self.process.stdout:
            message = json.loads(raw)
            if message.get("id") == request_id and ("ok" in message or "err" in message):
                seconds = time.monotonic() - started
                used = cpu_seconds(self.pid) - cpu
                if "ok" not in message:
                    raise self.failed(f"{command} failed: {message}")
                return seconds, used
            if time.monotonic() - started > self.timeout:
                raise self.failed(f"{command} ran out of time")
        raise self.failed("the launcher ended before answering")

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def with_launcher(server, executable, folder, timeout, command):
    launcher = Launcher(server, executable, folder, timeout)
    try:
        return launcher.call(command)
    finally:
        launcher.close()


# The chunker ------------------------------------------------------------------------------

def chunking_speed(chunker, path):
    """{measure: (GB/s per core of CPU time, chunks)} from bench_chunking, and "sha256": the
    machine's SHA-256 alone (`openssl speed`, 64 KiB blocks, per core of CPU time), which bounds
    the index's speed."""
    # The best of five rounds: on a shared machine one round can be slowed by its neighbours.
    out = run(chunker, path, "5", capture_output=True, text=True, timeout=3600).stdout
    speeds = {}
    for line in out.splitlines():
        name, size, count, cpu, _wall = line.split()
        speeds[name] = (int(size) / float(cpu) / 1e9, int(count))
    out = run("openssl", "speed", "-seconds", "2", "-bytes", "65536", "-evp", "sha256",
              capture_output=True, text=True, timeout=120).stdout
    # The last line: "sha256  <thousands of bytes a second>k".
    speeds["sha256"] = (float(out.split()[-1].removesuffix("k")) * 1000 / 1e9, 0)
    return speeds


# The table --------------------------------------------------------------------------------

def mib(value):
    return f"{value / MiB:.2f}"


def ratio(a, b, digits=3):
    return f"{a / b:.{digits}f}" if b else "-"


def print_table(rows, size, level, speeds, install):
    print(f"\nfile {size / MiB:.0f} MiB; sizes in MiB (2^20 bytes); fetched = body bytes nginx "
          f"sent during the update; zstd -{level} --long=31 --patch-from; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    columns = [("change", 28), ("changed", 8), ("fetched", 8), ("f/changed", 9),
               ("f/file", 7), ("index", 7), ("index/file", 10), ("requests", 8),
               ("apply s", 7), ("CPU s", 6), ("zstd", 8), ("f/zstd", 7)]
    print(" ".join(f"{name:>{width}}" if i else f"{name:{width}}"
                   for i, (name, width) in enumerate(columns)))
    for row in rows:
        index = row["index"]
        cells = [f"{row['name']} {CHANGES[row['name']]}", mib(row["changed"]),
                 mib(row["fetched"]), ratio(row["fetched"], row["changed"], 2),
                 ratio(row["fetched"], size), mib(index) if index is not None else "-",
                 f"{index / size * 100:.3f}%" if index is not None else "-",
                 str(row["requests"]), f"{row['seconds']:.2f}", f"{row['cpu']:.2f}",
                 mib(row["zstd"]), ratio(row["fetched"], row["zstd"], 2)]
        print(" ".join(f"{cell:>{width}}" if i else f"{cell:{width}}"
                       for i, (cell, (_, width)) in enumerate(zip(cells, columns))))
    print(f"whole file: the first install of the old archive took {install[0]:.2f} s, "
          f"{install[1]:.2f} s CPU")
    boundaries, count = speeds["boundaries"]
    indexing, _ = speeds["index"]
    print(f"\nchunking, one core, from memory: cut points {boundaries:.2f} GB/s, cut points and "
          f"SHA-256 {indexing:.2f} GB/s ({count} chunks, {size / count / 1024:.1f} KiB on "
          f"average); SHA-256 alone (openssl speed) {speeds['sha256'][0]:.2f} GB/s")

    def verdict(met):
        return "met" if met else "NOT MET"

    print("\ngoals:")
    for row in rows:
        if row["name"] in ("a", "b", "c"):
            bound = 2 * row["changed"] + (row["index"] or 0)
            print(f"  {row['name']}: fetched <= 2 x changed + index ({mib(row['fetched'])} <= "
                  f"{mib(bound)} MiB): {verdict(row['fetched'] <= bound)}")
    indexes = [row["index"] for row in rows if row["index"] is not None]
    if indexes:
        largest = max(indexes)
        print(f"  index < 0.5 % of the file (largest {largest / size * 100:.3f} %): "
              f"{verdict(largest < 0.005 * size)}")
    else:
        print("  index < 0.5 % of the file: NOT MET (the publisher wrote no index: every update "
              "fetched the whole file)")
    print(f"  chunking >= 1 GB/s per core (cut points {boundaries:.2f} GB/s): "
          f"{verdict(boundaries >= 1.0)}")
    for row in rows:
        met = verdict(row["fetched"] <= 3 * row["zstd"])
        print(f"  {row['name']}: fetched within 3 x the zstd patch ({mib(row['fetched'])} <= "
              f"{mib(3 * row['zstd'])} MiB): "
              + (met if row["name"] != "d" else f"{met.lower()} (for information: no goal)"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True, help="launcher built for --server-url")
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--chunker", required=True, help="bench_chunking")
    parser.add_argument("--manifest-key", required=True, help="secret key the launcher trusts")
    parser.add_argument("--tls-dir", required=True,
                        help="make_tls folder: the CA the launcher trusts, a certificate for "
                             "127.0.0.1")
    parser.add_argument("--server-url", required=True)
    parser.add_argument("--size", default="1G", help="bytes of the archive (1G, 256M ...)")
    parser.add_argument("--changes", default="a,b,c,d",
                        help=f"comma-separated, from {', '.join(CHANGES)}")
    parser.add_argument("--zstd-level", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per launcher call")
    options = parser.parse_args()
    if options.server_url != SERVER_URL:
        sys.exit(f"the launcher must be built for {SERVER_URL}, not {options.server_url}")
    changes = [name for name in options.changes.split(",") if name]
    for name in changes:
        if name not in CHANGES:
            sys.exit(f"unknown change {name!r}; known: {', '.join(CHANGES)}")
    size = parse_size(options.size)
    if size < 64 * MiB:
        sys.exit("--size must be 64M or more: each change needs room for its blocks and places")
    for tool in ("ip", "nginx", "openssl", "zstd", "unshare"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup")

    # SIGTERM ends the run through the same clean-up as a failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="vl-delta.", dir=os.environ.get("TMPDIR", "/tmp"))
    os.chmod(work, 0o755)
    server = Server(work, options.tls_dir)
    rows = []
    try:
        old = os.path.join(work, "old.bin")
        print(f"generating the old archive ({size / MiB:.0f} MiB) in {work} ...", flush=True)
        with open(old, "wb") as f:
            keystream(10, size, f)
        archive = os.path.join(server.client, ARCHIVE)
        os.makedirs(os.path.dirname(archive))
        os.link(old, archive)
        seconds = publish(options.publisher, options.manifest_key, server.client, 1)
        print(f"  published version 1 in {seconds:.1f} s", flush=True)
        server.start()

        installed = os.path.join(work, "installed")
        os.makedirs(installed)
        executable = shutil.copy2(options.launcher, os.path.join(installed, "vortelund-launcher"))
        install = with_launcher(server, executable, installed, options.timeout,
                                "install_client")
        if sha256_of(os.path.join(installed, ARCHIVE)) != sha256_of(old):
            raise RuntimeError("the installed archive differs from the published one")
        print(f"  installed by the launcher in {install[0]:.1f} s ({install[1]:.1f} s CPU)",
              flush=True)

        for name in changes:
            print(f"change {name}: {CHANGES[name]}", flush=True)
            new = os.path.join(work, "new.bin")
            changed = make_change(name, old, new, size, work)
            digest = sha256_of(new)
            patch, zstd_seconds = zstd_patch(old, new, os.path.join(work, "patch.zst"),
                                             options.zstd_level)
            print(f"  zstd patch {mib(patch)} MiB in {zstd_seconds:.1f} s", flush=True)

            for stale in (archive, archive + INDEX_SUFFIX):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(stale)
            os.link(new, archive)
            seconds = publish(options.publisher, options.manifest_key, server.client, 2)
            index = (os.path.getsize(archive + INDEX_SUFFIX)
                     if os.path.exists(archive + INDEX_SUFFIX) else None)
            print(f"  published version 2 in {seconds:.1f} s; index "
                  f"{'none' if index is None else f'{index} bytes'}", flush=True)

            folder = os.path.join(work, "update")
            shutil.copytree(installed, folder, symlinks=True)
            position = server.log_position()
            seconds, cpu = with_launcher(server, os.path.join(folder, "vortelund-launcher"),
                                         folder, options.timeout, "update_client")
            sent = server.sent_since(position)
            print(f"  update: {mib(sent['bytes'])} MiB sent in {sent['requests']} requests "
                  f"({sent['ranges']} ranges, index {sent['index_bytes']} bytes), "
                  f"{seconds:.2f} s, {cpu:.2f} s CPU", flush=True)
            if sha256_of(os.path.join(folder, ARCHIVE)) != digest:
                raise RuntimeError(f"change {name}: the updated archive differs from the new one")
            rows.append({"name": name, "changed": changed, "fetched": sent["bytes"],
                         "index": index, "requests": sent["requests"], "seconds": seconds,
                         "cpu": cpu, "zstd": patch})
            shutil.rmtree(folder)
            os.remove(new)

        print("chunking the old archive from memory ...", flush=True)
        speeds = chunking_speed(options.chunker, old)
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows, size, options.zstd_level, speeds, install)


if __name__ == "__main__":
    main()
