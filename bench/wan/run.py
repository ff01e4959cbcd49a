#!/usr/bin/env python3
"""Long-distance download benchmark: the launcher's headless install of a generated client over
emulated links, against baselines measured on the same link in the same run:

- line: raw TCP over many connections at once (bench/wan/line.py), what the link carries;
- curl: every file one after another on one connection, as the launcher fetches today;
- aria2c -x8 -s8 -j8: eight connections per file, eight files at once;
- launcher: `vortelund-launcher --headless` running `install_client`;
- engine: a second launcher (--engine-launcher), for a download engine not yet in this build.

Two network namespaces, vlw-client and vlw-server, are joined by the relay (bench/wan/relay.c),
which applies each profile's round trip, rate, random loss (both directions) and drop-tail queue.
nginx serves the client inside vlw-server at SERVER over HTTPS, with the site rules and test CA
of scripts/lib/local-server.sh. The server sends with cubic, the loss-based congestion control
that Linux and Windows servers use by default, whatever this machine's own default is: it is set
on the server's route to the client. The loopback profile runs the clients inside vlw-server.
Everything the run makes is removed at the end, also after a failure. Not a test; run as root."""

import argparse
import contextlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))

CLIENT_NS, SERVER_NS = "vlw-client", "vlw-server"
CLIENT_DEV, SERVER_DEV = "vlw-c", "vlw-s"
# The server's address lives on the server namespace's loopback device, so that it and nginx's
# socket outlast the relay, which is started again for each profile with its own settings; the
# link between the two TUN ends has addresses of its own.
SERVER = "198.18.0.2"
CLIENT_END, SERVER_END = "198.18.1.1", "198.18.1.2"
SERVER_PORT, LINE_PORT = 443, 5201
CONGESTION_CONTROL = "cubic"

# name: (round trip ms, rate Mbit/s, loss %); None: loopback, no relay.
PROFILES = {
    "far-0.01": (80, 200, 0.01),
    "far-0.1": (80, 200, 0.1),
    "near-1g": (20, 1000, 0.0),
    "loopback": None,
}
GROUPS = {"all": list(PROFILES), "lossy": ["far-0.01", "far-0.1"]}
MANIFESTS = ("install-manifest.json", "new-manifest.json", "required-manifest.json")
MB = 1e6  # the table's MB/s are 10^6 bytes a second


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def load():
    return os.getloadavg()[0]


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


def in_ns(namespace, *command):
    return ["ip", "netns", "exec", namespace, *command]


# The client and its server ----------------------------------------------------------------

def make_client(client, archive_size, small_files, publisher, secret_key, seed=7):
    """Three archives of `archive_size` bytes and `small_files` files of up to 64 KiB, random
    content so nothing compresses, published and signed with the operators' tool; gives the
    sorted (relative path, size) list of the files a player installs."""
    rng = random.Random(seed)
    chunk = 16 << 20
    for name in ("common.MPQ", "expansion.MPQ", "patch.MPQ"):
        os.makedirs(os.path.join(client, "Data"), exist_ok=True)
        with open(os.path.join(client, "Data", name), "wb") as f:
            left = archive_size
            while left:
                piece = min(chunk, left)
                f.write(os.urandom(piece))
                left -= piece
    for i in range(small_files):
        folder = os.path.join(client, "Interface", "AddOns", f"AddOn{i // 50:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i:04d}.lua"), "wb") as f:
            f.write(os.urandom(rng.randint(1, 64 << 10)))
    run(publisher, "manifest", "--version", "1", "--last-update", "version 1", "--secret-key",
        secret_key, client, capture_output=True, timeout=600)
    return published_files(client)


def published_files(client):
    """[(relative path, size)] of the client files below `client`, sorted: the manifests, their
    signatures and the chunk index the publisher writes beside a large file left out."""
    files = []
    for folder, _, names in os.walk(client):
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, client)
            if relative in MANIFESTS or relative.removesuffix(".minisig") in MANIFESTS:
                continue
            if relative.endswith(".chunks") and os.path.exists(path.removesuffix(".chunks")):
                continue
            files.append((relative, os.path.getsize(path)))
    return sorted(files)


def server_certificate(ca_dir, folder):
    """A certificate for SERVER from the test CA that the launcher build trusts (its own one,
    from make_tls, names 127.0.0.1 only)."""
    os.makedirs(folder)
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    extensions = os.path.join(folder, "ext.cnf")
    with open(extensions, "w") as f:
        f.write(f"subjectAltName=IP:{SERVER}\nbasicConstraints=CA:FALSE\n")
    quiet = {"capture_output": True}
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={SERVER}", "-keyout",
        key, "-out", csr, **quiet)
    run("openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(ca_dir, "ca.pem"), "-CAkey",
        os.path.join(ca_dir, "ca.key"), "-CAcreateserial", "-days", "30", "-extfile", extensions,
        "-out", os.path.join(folder, "server.pem"), **quiet)


def wait_for_port(namespace, address, port, what, timeout=30):
    probe = (f"import socket; socket.create_connection(({address!r}, {port}), timeout=1)")
    deadline = time.monotonic() + timeout
    while subprocess.run(in_ns(namespace, sys.executable, "-c", probe),
                         capture_output=True).returncode != 0:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} does not answer on {address}:{port}")
        time.sleep(0.2)


class Bench:
    """The namespaces, the server and what runs in them; close() removes all of it."""

    def __init__(self, work, options):
        self.work, self.options = work, options
        self.relay = None
        self.line_server = None
        self.nginx_state = os.path.join(work, "nginx")

    # Namespaces ------------------------------------------------------------------------------

    def make_namespaces(self):
        for namespace in (CLIENT_NS, SERVER_NS):
            self.remove_namespace(namespace)  # left by a run that was killed
            run("ip", "netns", "add", namespace)
            run("ip", "-n", namespace, "link", "set", "lo", "up")
        run("ip", "-n", SERVER_NS, "addr", "add", f"{SERVER}/32", "dev", "lo")
        # Connections between the server's own addresses (the loopback profile) use the local
        # table; the link's route is set when the relay starts.
        run("ip", "-n", SERVER_NS, "route", "replace", "local", SERVER, "dev", "lo", "table",
            "local", "proto", "kernel", "scope", "host", "src", SERVER, "congctl",
            CONGESTION_CONTROL)

    @staticmethod
    def remove_namespace(namespace):
        if os.path.exists(f"/run/netns/{namespace}"):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)

    # The relay ------------------------------------------------------------------------------

    def start_relay(self, rtt_ms, rate_mbit, loss_pct):
        log = open(os.path.join(self.work, "relay.log"), "a")
        self.relay = subprocess.Popen(
            [self.options.relay, "--dev-a", CLIENT_DEV, "--dev-b", SERVER_DEV, "--rtt-ms",
             str(rtt_ms), "--rate-mbit", str(rate_mbit), "--loss-pct", str(loss_pct),
             "--queue-ms", str(self.options.queue_ms)],
            stdout=subprocess.PIPE, stderr=log, text=True)
        log.close()
        ready = self.relay.stdout.readline()
        if not ready.startswith("ready"):
            raise RuntimeError(f"the relay did not start (see {self.work}/relay.log)")
        for device, namespace in ((CLIENT_DEV, CLIENT_NS), (SERVER_DEV, SERVER_NS)):
            run("ip", "link", "set", device, "netns", namespace)
            # A deeper device queue than the default 500 packets: the relay, not the device,
            # decides what a full queue drops.
            run("ip", "-n", namespace, "link", "set", device, "txqueuelen", "10000", "up")
        run("ip", "-n", CLIENT_NS, "addr", "add", CLIENT_END, "peer", SERVER_END, "dev",
            CLIENT_DEV)
        run("ip", "-n", CLIENT_NS, "route", "add", SERVER, "dev", CLIENT_DEV, "src", CLIENT_END)
        run("ip", "-n", SERVER_NS, "addr", "add", SERVER_END, "peer", CLIENT_END, "dev",
            SERVER_DEV)
        run("ip", "-n", SERVER_NS, "route", "replace", CLIENT_END, "dev", SERVER_DEV, "src",
            SERVER, "congctl", CONGESTION_CONTROL)
        return ready.split(" ", 1)[1].strip()

    def stop_relay(self):
        """Stops the relay (its devices go with it); gives its last counters."""
        if not self.relay:
            return {}
        self.relay.send_signal(signal.SIGTERM)
        try:
            out, _ = self.relay.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.relay.kill()
            out, _ = self.relay.communicate()
        self.relay = None
        stats = [line for line in out.splitlines() if line.startswith("stats ")]
        return dict(item.split("=", 1) for item in stats[-1].split()[1:]) if stats else {}

    # Servers ---------------------------------------------------------------------------------

    def start_servers(self, root, tls):
        # start_server writes the site's configuration for loopback and starts nginx; that nginx
        # is stopped, the listening address moves to SERVER and nginx starts again from the same
        # configuration: a start has bound its address when it returns, a reload has not.
        script = (f'source "{REPOSITORY}/scripts/lib/local-server.sh" && '
                  f'start_server "$1" "$2" {SERVER_PORT} "$3"')
        run(*in_ns(SERVER_NS, "bash", "-c", script, "start", self.nginx_state, root, tls))
        config = os.path.join(self.nginx_state, "nginx.conf")
        pid_file = os.path.join(self.nginx_state, "nginx.pid")
        with open(pid_file) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(config) as f:
            text = f.read()
        listen = f"listen 127.0.0.1:{SERVER_PORT} ssl;"
        if listen not in text:
            raise RuntimeError(f"no '{listen}' in {config}: the site template changed")
        with open(config, "w") as f:
            f.write(text.replace(listen, f"listen {SERVER}:{SERVER_PORT} ssl;"))
        run(*in_ns(SERVER_NS, "nginx", "-c", config, "-e",
                   os.path.join(self.nginx_state, "error.log")))
        wait_for_port(SERVER_NS, SERVER, SERVER_PORT, "nginx")
        self.line_server = subprocess.Popen(
            in_ns(SERVER_NS, sys.executable, os.path.join(HERE, "line.py"), "serve", SERVER,
                  str(LINE_PORT)), stdout=subprocess.DEVNULL)
        wait_for_port(SERVER_NS, SERVER, LINE_PORT, "the line server")

    def close(self):
        with contextlib.suppress(Exception):
            self.stop_relay()
        if self.line_server and self.line_server.poll() is None:
            self.line_server.kill()
            self.line_server.wait()
        with contextlib.suppress(Exception):
            run("bash", "-c", f'source "{REPOSITORY}/scripts/lib/local-server.sh" && '
                'stop_server "$1"', "stop", self.nginx_state)
        for namespace in (CLIENT_NS, SERVER_NS):
            self.remove_namespace(namespace)


# The measurements -------------------------------------------------------------------------

def check_sizes(folder, files, who):
    for relative, size in files:
        path = os.path.join(folder, relative)
        if not os.path.isfile(path) or os.path.getsize(path) != size:
            raise RuntimeError(f"{who} left a wrong or missing {relative} in {folder}")


def timed(command, timeout, **options):
    start = time.monotonic()
    subprocess.run(command, check=True, timeout=timeout, **options)
    return time.monotonic() - start


def round_trip_ms(namespace):
    """The best of five TCP connects to the line server: one round trip each, so the profile's
    delay is seen to hold."""
    probe = ("import socket, time\nbest = 1e9\nfor _ in range(5):\n    start = time.monotonic()\n"
             f"    socket.create_connection(({SERVER!r}, {LINE_PORT}), timeout=10).close()\n"
             "    best = min(best, time.monotonic() - start)\nprint(best * 1000)")
    out = subprocess.run(in_ns(namespace, sys.executable, "-c", probe), check=True,
                         capture_output=True, text=True, timeout=120)
    return float(out.stdout)


def measure_line(namespace, options):
    out = subprocess.run(
        in_ns(namespace, sys.executable, os.path.join(HERE, "line.py"), "fetch", SERVER,
              str(LINE_PORT), str(options.line_connections), str(options.line_seconds), "3"),
        check=True, capture_output=True, text=True, timeout=options.line_seconds + 60)
    return float(out.stdout.split()[-1])


def measure_curl(namespace, base, ca, files, out, timeout):
    os.makedirs(out)
    config = os.path.join(out, "curl.cfg")
    with open(config, "w") as f:
        for relative, _ in files:
            f.write(f'url = "{base}/repo/client/{relative}"\n'
                    f'output = "{os.path.join(out, relative)}"\n')
    seconds = timed(in_ns(namespace, "curl", "--silent", "--show-error", "--fail",
                          "--create-dirs", "--cacert", ca, "--config", config), timeout)
    check_sizes(out, files, "curl")
    return seconds


def measure_aria2c(namespace, base, ca, files, out, timeout):
    os.makedirs(out)
    listing = os.path.join(out, "aria2c.txt")
    with open(listing, "w") as f:
        for relative, _ in files:
            f.write(f"{base}/repo/client/{relative}\n  out={relative}\n")
    seconds = timed(in_ns(namespace, "aria2c", "-x8", "-s8", "-j8", f"--ca-certificate={ca}",
                          "--dir", out, "--input-file", listing, "--console-log-level=warn",
                          "--summary-interval=0", "--download-result=hide",
                          "--auto-file-renaming=false", "--allow-overwrite=true"),
                    timeout, stdout=subprocess.DEVNULL)
    check_sizes(out, files, "aria2c")
    return seconds


def measure_launcher(namespace, launcher, files, folder, timeout, limit=0, pause_after=None):
    """`install_client` of a headless launcher in a new folder, from the request to its answer
    (the manifest's fetch and check included). With `limit`, the player's cap (bytes a second)
    is set first. With `pause_after`, `pause_download` is sent that many seconds into the
    install, and the seconds from it to the install's answer come back instead."""
    os.makedirs(folder)
    executable = shutil.copy2(launcher, os.path.join(folder, "vortelund-launcher"))
    home = os.path.join(folder, ".home")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config")})
    log_path = os.path.join(folder, ".headless.log")
    with open(log_path, "wb") as log:
        # In a process namespace of its own: the launcher refuses to install while it sees the
        # game running, and other programs on this machine (a Windows test under wine) may run
        # one.
        process = subprocess.Popen(
            in_ns(namespace, "unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                  executable, "--headless"),
            cwd=folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)

    def failed(what):
        # The run's folder goes at the end: the launcher's own account travels in the error.
        with open(log_path, errors="replace") as f:
            return RuntimeError(f"{what}; the launcher wrote:\n{f.read()[-2000:]}")

    def send(message):
        process.stdin.write(json.dumps(message).encode() + b"\n")
        process.stdin.flush()

    paused = []
    timer = None
    try:
        if limit:
            send({"id": 0, "invoke": "set_download_limit", "args": {"bytesPerSecond": limit}})
            for raw in process.stdout:
                if json.loads(raw).get("id") == 0:
                    break
        start = time.monotonic()
        send({"id": 1, "invoke": "install_client"})
        if pause_after is not None:
            def pause():
                paused.append(time.monotonic())
                send({"id": 2, "invoke": "pause_download"})
            timer = threading.Timer(pause_after, pause)
            timer.start()
        deadline = start + timeout
        for raw in process.stdout:
            message = json.loads(raw)
            if message.get("id") == 1:
                seconds = time.monotonic() - start
                if paused:
                    if message.get("err") != "Téléchargement mis en pause":
                        raise failed(f"install_client did not stop on the pause: {message}")
                    return time.monotonic() - paused[0]
                if "ok" not in message:
                    raise failed(f"install_client failed: {message}")
                break
            if time.monotonic() > deadline:
                raise failed("install_client ran out of time")
        else:
            raise failed("the launcher ended before answering")
        process.stdin.close()
        process.wait(timeout=60)
    finally:
        if timer:
            timer.cancel()
        if process.poll() is None:
            process.kill()
            process.wait()
    check_sizes(folder, files, "the launcher")
    return seconds


def profile_round(name, namespace, bench, options, files, tls_ca):
    """{column: MB/s, "load": load average at each start}."""
    total = sum(size for _, size in files)
    base = f"https://{SERVER}"
    out = os.path.join(bench.work, "out")
    result, loads = {}, []

    def step(column, work):
        shutil.rmtree(out, ignore_errors=True)
        loads.append(load())
        seconds = work()
        result[column] = total / seconds / MB
        print(f"  {name}: {column:8} {result[column]:8.2f} MB/s  ({seconds:.1f} s, load "
              f"{loads[-1]:.1f})", flush=True)
        shutil.rmtree(out, ignore_errors=True)

    print(f"  {name}: round trip {round_trip_ms(namespace):.1f} ms (TCP connect)", flush=True)
    loads.append(load())
    result["line"] = measure_line(namespace, options) / MB
    print(f"  {name}: line     {result['line']:8.2f} MB/s  ({options.line_connections} raw TCP "
          f"connections, load {loads[-1]:.1f})", flush=True)
    step("curl", lambda: measure_curl(namespace, base, tls_ca, files, out, options.timeout))
    step("aria2c", lambda: measure_aria2c(namespace, base, tls_ca, files, out, options.timeout))
    step("launcher", lambda: measure_launcher(namespace, options.launcher, files, out,
                                              options.timeout))
    if options.engine_launcher:
        step("engine", lambda: measure_launcher(namespace, options.engine_launcher, files, out,
                                                options.timeout))
    if options.cap and name == "loopback":
        # The player's cap, over a whole install, and how soon a pause stops the transfers.
        cap = options.cap * MB
        shutil.rmtree(out, ignore_errors=True)
        seconds = measure_launcher(namespace, options.launcher, files, out, options.timeout,
                                   limit=int(cap))
        shutil.rmtree(out, ignore_errors=True)
        got = total / seconds
        print(f"  {name}: cap      {options.cap:.2f} MB/s asked, {got / MB:.2f} MB/s over "
              f"{seconds:.1f} s: ratio {got / cap:.3f}", flush=True)
        delay = measure_launcher(namespace, options.launcher, files, out, options.timeout,
                                 limit=int(cap), pause_after=5)
        shutil.rmtree(out, ignore_errors=True)
        print(f"  {name}: pause    the install answered {delay:.2f} s after pause_download",
              flush=True)
    # On a busy machine the raw TCP test can fall below a single client (its threads wait for
    # the cores as much as for the link); what any client carried is the line at least.
    best = max(result[c] for c in result if c != "line")
    if best > result["line"]:
        print(f"  {name}: line raised to the best client's {best:.2f} MB/s", flush=True)
        result["line"] = best
    result["load"] = statistics.mean(loads)
    return result


# The table --------------------------------------------------------------------------------

def ratio(results, a, b):
    return f"{results[a] / results[b]:.2f}" if a in results and b in results else "-"


def print_table(rows, rounds):
    columns = ["line", "curl", "aria2c", "launcher", "engine"]
    ratios = [("launcher", "curl"), ("launcher", "aria2c"), ("launcher", "line"),
              ("engine", "curl"), ("engine", "aria2c"), ("engine", "line")]
    print(f"\nMB/s (10^6 bytes a second), median of {rounds} round(s); load = mean 1-minute "
          f"load average at the start of each measurement, on {os.cpu_count()} cores")
    header = (f"{'profile':26} " + " ".join(f"{c:>8}" for c in columns) + " "
              + " ".join(f"{a + '/' + b:>15}" for a, b in ratios) + f" {'load':>5}")
    print(header)
    for label, results in rows:
        cells = [f"{results[c]:8.2f}" if c in results else f"{'-':>8}" for c in columns]
        print(f"{label:26} " + " ".join(cells) + " "
              + " ".join(f"{ratio(results, a, b):>15}" for a, b in ratios)
              + f" {results['load']:5.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True, help="launcher built for --server-url")
    parser.add_argument("--engine-launcher",
                        help="a second launcher built the same way, measured in the engine column")
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--manifest-key", required=True, help="secret key the launchers trust")
    parser.add_argument("--relay", required=True, help="the built bench/wan/relay.c")
    parser.add_argument("--ca-dir", required=True, help="make_tls folder the launchers trust")
    parser.add_argument("--server-url", required=True)
    parser.add_argument("--profiles", default="all",
                        help=f"comma-separated, from {', '.join(PROFILES)}, or all, or lossy")
    parser.add_argument("--archive-size", default="256M", help="bytes of each of the 3 archives")
    parser.add_argument("--small-files", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--queue-ms", type=float, default=50,
                        help="the bottleneck's drop-tail queue, in milliseconds of its rate")
    parser.add_argument("--line-connections", type=int, default=32)
    parser.add_argument("--line-seconds", type=float, default=10)
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per transfer")
    parser.add_argument("--cap", type=float, default=0,
                        help="on loopback, also install with this cap (MB/s) and time a pause")
    options = parser.parse_args()
    if options.server_url != f"https://{SERVER}":
        sys.exit(f"the launcher must be built for https://{SERVER}, not {options.server_url}")
    names = []
    for item in options.profiles.split(","):
        for name in GROUPS.get(item, [item]):
            if name not in PROFILES:
                sys.exit(f"unknown profile {name!r}; known: {', '.join(PROFILES)}, all, lossy")
            if name not in names:
                names.append(name)
    for tool in ("ip", "nginx", "curl", "aria2c", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup")
    if not os.path.exists("/dev/net/tun"):
        sys.exit("/dev/net/tun is missing: this kernel cannot run the relay")

    # SIGTERM ends the run through the same clean-up as a failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="vl-wan.", dir=os.environ.get("TMPDIR", "/tmp"))
    os.chmod(work, 0o755)
    bench = Bench(work, options)
    rows = []
    try:
        archive = parse_size(options.archive_size)
        print(f"generating the client in {work}: 3 x {archive / (1 << 20):.0f} MiB archives and "
              f"{options.small_files} small files ...", flush=True)
        files = make_client(os.path.join(work, "www", "repo", "client"), archive,
                            options.small_files, options.publisher, options.manifest_key)
        total = sum(size for _, size in files)
        print(f"  {len(files)} files, {total / MB:.1f} MB", flush=True)
        tls = os.path.join(work, "tls")
        server_certificate(options.ca_dir, tls)
        shutil.copy2(os.path.join(options.ca_dir, "ca.pem"), os.path.join(tls, "ca.pem"))
        bench.make_namespaces()
        bench.start_servers(os.path.join(work, "www"), tls)
        ca = os.path.join(tls, "ca.pem")
        print(f"server {SERVER}: nginx over HTTPS, congestion control {CONGESTION_CONTROL} on "
              f"its route to the client", flush=True)
        for name in names:
            profile = PROFILES[name]
            rounds = []
            for number in range(1, options.rounds + 1):
                if profile is None:
                    label = "loopback"
                    print(f"{name} (round {number}): clients inside {SERVER_NS}", flush=True)
                    rounds.append(profile_round(name, SERVER_NS, bench, options, files, ca))
                    continue
                rtt, rate, loss = profile
                label = f"{name} {rtt}ms {rate}M {loss}%"
                settings = bench.start_relay(rtt, rate, loss)
                print(f"{name} (round {number}): relay {settings}", flush=True)
                try:
                    rounds.append(profile_round(name, CLIENT_NS, bench, options, files, ca))
                finally:
                    stats = bench.stop_relay()
                if stats:
                    print(f"  {name}: relay server->client {int(stats['b_to_a.packets_out'])} "
                          f"packets, lost {stats['b_to_a.lost']}, queue drops "
                          f"{stats['b_to_a.overflow']}; client->server lost "
                          f"{stats['a_to_b.lost']}, queue drops {stats['a_to_b.overflow']}; "
                          f"relay CPU {float(stats['cpu_seconds']) / float(stats['seconds']):.2f} "
                          f"cores", flush=True)
                # The line's rate is what the relay carried: on a busy machine it may fall short
                # of the profile's, and the ratios against it are then the ones to read.
                print(f"  {name}: the relay reached {rounds[-1]['line'] * 8:.0f} Mbit/s of "
                      f"{rate}", flush=True)
            merged = {key: statistics.median(r[key] for r in rounds) for key in rounds[0]}
            rows.append((label, merged))
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    print_table(rows, options.rounds)


if __name__ == "__main__":
    main()
