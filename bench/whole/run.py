#!/usr/bin/env python3
"""Whole-program benchmark: the real launcher in its window under Xvfb, driven through WebDriver
as the whole-program tests drive it, against baselines measured in the same run:

- install: `install_client` through the window (click on INSTALLER until the label reads JOUER)
  against the `curl` command fetching the same files from the same nginx;
- idle: the CPU of all the launcher's processes over a quiet period, window shown, against a
  minimal WebKitGTK window playing the same background video over the whole window (the anchor),
  and the CPU per video frame shown, which a loaded machine distorts less;
- hidden: the same with the window unmapped, as a window manager does when the player minimises
  it (the page's visibility turns hidden); the video must be paused then, and resume where it was;
- start-up: exec to first paint against a minimal WebKitGTK program (bench/startup/run.py).

Each round measures every pair; medians of the ratios are printed at the end. Not a test."""

import argparse
import contextlib
import importlib.util
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPOSITORY, "e2e"))

import harness  # noqa: E402
from distribution import Distribution  # noqa: E402
from x11_windows import Display  # noqa: E402


def load_bench_module(name):
    """Another benchmark's run.py, for the helpers the two share."""
    spec = importlib.util.spec_from_file_location(
        f"{name}_run", os.path.join(REPOSITORY, "bench", name, "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Processes and their CPU --------------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def family(pids):
    found = set()
    for pid in pids:
        found.add(pid)
        found.update(harness.descendants(pid))
    return found


def cpu_ticks(pids):
    """utime + stime of each process (all its threads), by pid."""
    ticks = {}
    for pid in pids:
        with contextlib.suppress(OSError, ValueError):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
    return ticks


def process_name(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    return str(pid)


def busy_ticks():
    """Ticks the whole machine spent outside idle and I/O wait, all cores together."""
    with open("/proc/stat") as f:
        fields = [int(value) for value in f.readline().split()[1:]]
    return sum(fields) - fields[3] - fields[4]


def cpu_during(root_pids, work):
    """Runs `work()`; returns its result, its seconds, and the cores that `root_pids` and their
    descendants used meanwhile, by process name, with the whole machine's as "(machine)"."""
    before = cpu_ticks(family(root_pids))
    machine = busy_ticks()
    started = time.monotonic()
    result = work()
    seconds = time.monotonic() - started
    machine = busy_ticks() - machine
    by_name = {}
    for pid, value in cpu_ticks(family(root_pids)).items():
        name = process_name(pid)
        by_name[name] = by_name.get(name, 0.0) + (value - before.get(pid, 0))
    cores = {name: ticks / CLOCK_TICKS / seconds for name, ticks in by_name.items()}
    cores["(machine)"] = machine / CLOCK_TICKS / seconds
    return result, seconds, cores


def cpu_over(root_pids, seconds):
    """Cores used by `root_pids` and their descendants over `seconds`, in total and by name."""
    _, _, by_name = cpu_during(root_pids, lambda: time.sleep(seconds))
    del by_name["(machine)"]
    return sum(by_name.values()), by_name


# The client and the curl baseline ----------------------------------------------------------

def make_client(dist, size, seed=7):
    """Three large archives (half, a quarter, a quarter of the rest) and small add-on files,
    about `size` bytes in all; random content, so nothing compresses."""
    rng = random.Random(seed)
    small_count = max(10, min(2000, size // (1 << 20)))
    small = [rng.randint(1, 64 << 10) for _ in range(small_count)]
    rest = max(size - sum(small), 3)
    large = {"Data/common.MPQ": rest // 2, "Data/expansion.MPQ": rest // 4,
             "Data/patch.MPQ": rest - rest // 2 - rest // 4}
    chunk = 16 << 20
    for relative, length in large.items():
        path = os.path.join(dist.client, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            while length:
                piece = min(chunk, length)
                f.write(os.urandom(piece))
                length -= piece
    for i, length in enumerate(small):
        dist.write(f"Interface/AddOns/AddOn{i // 50:02d}/file{i:04d}.lua", os.urandom(length))
    dist.publish("1")
    return load_bench_module("wan").published_files(dist.client)


def curl_fetch(server_url, ca_file, files, out_dir):
    """One curl process fetching every file over one reused connection; returns its CPU
    seconds."""
    config = os.path.join(out_dir, "curl.cfg")
    os.makedirs(out_dir, exist_ok=True)
    with open(config, "w") as f:
        for relative, _ in files:
            url = f"{server_url}/repo/client/{relative}".replace(" ", "%20")
            f.write(f'url = "{url}"\noutput = "{os.path.join(out_dir, relative)}"\n')
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["curl", "--silent", "--show-error", "--fail", "--create-dirs",
                    "--cacert", ca_file, "--config", config], check=True, timeout=3600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    for relative, size in files:
        if os.path.getsize(os.path.join(out_dir, relative)) != size:
            raise RuntimeError(f"curl fetched a wrong size for {relative}")
    shutil.rmtree(out_dir)
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


# The launcher -----------------------------------------------------------------------------

PAGE_STATE = """const v = document.getElementById('bgVideo');
    const q = v && v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality() : null;
    return { label: document.getElementById('playButtonText').textContent,
             frames: q ? q.totalVideoFrames - q.droppedVideoFrames : null,
             news: document.getElementById('newsText').textContent,
             visibility: document.visibilityState,
             paused: v ? v.paused : null, time: v ? v.currentTime : null };"""


def page_state(launcher):
    return launcher.session.execute(PAGE_STATE)


def settle(launcher):
    """Waits until start-up is over: label set, news shown, video playing."""
    def done():
        state = page_state(launcher)
        return (state["label"] not in ("Chargement...",)
                and state["news"] != "Chargement des actualités..."
                and state["paused"] is False and state["time"] > 0)
    harness.wait_for(done, 60, interval=0.5, what="the launcher to settle")
    time.sleep(2)


INSTALL = """const done = arguments[arguments.length - 1];
    const text = document.getElementById('playButtonText');
    const check = () => {
      const label = text.textContent;
      if (label === 'JOUER' || label === 'ERREUR') { observer.disconnect(); done(label); }
    };
    const observer = new MutationObserver(check);
    observer.observe(text, { childList: true, characterData: true, subtree: true });
    check();"""


def launcher_round(e2e, display, files, idle_seconds, server_pids):
    """(install seconds and cores by process, idle cores and by process, hidden cores and by
    process, video check)."""
    folder = e2e.launcher_folder()
    launcher = e2e.launch(folder)
    settle(launcher)
    if page_state(launcher)["label"] != "INSTALLER":
        raise RuntimeError(f"unexpected label {page_state(launcher)['label']!r}")
    pids = launcher.launcher_pids()
    frames = page_state(launcher)["frames"]
    idle = cpu_over(pids, idle_seconds)
    idle = (*idle, page_state(launcher)["frames"] - frames)

    display.set_mapped(pids, False)
    harness.wait_for(lambda: page_state(launcher)["visibility"] == "hidden", 10,
                     what="the page to turn hidden")
    time.sleep(1)
    before = page_state(launcher)
    hidden = cpu_over(pids, idle_seconds)
    after = page_state(launcher)
    display.set_mapped(pids, True)
    harness.wait_for(lambda: page_state(launcher)["visibility"] == "visible", 10,
                     what="the page to turn visible")
    time.sleep(1)
    resumed = page_state(launcher)
    video = {"paused while hidden": bool(before["paused"] and after["paused"]),
             "time hidden": before["time"], "time after hiding": after["time"],
             "time 1 s after showing": resumed["time"], "playing again": not resumed["paused"]}

    def install():
        launcher.session.click(launcher.session.find("#playButton"))
        return launcher.session.execute_async(INSTALL, timeout=3600)
    label, seconds, install_cores = cpu_during(pids + server_pids, install)
    if label != "JOUER":
        raise RuntimeError(f"the install ended with the label {label!r}")
    for relative, size in files:
        if os.path.getsize(os.path.join(folder, relative)) != size:
            raise RuntimeError(f"the launcher installed a wrong size for {relative}")
    launcher.close()
    shutil.rmtree(folder)
    return (seconds, install_cores), idle, hidden, video


def shown_frames(process):
    lines = [line for line in process.output().splitlines() if line.startswith("frames ")]
    return int(lines[-1].split()[1]) if lines else 0


def ms_per_frame(cores, frames, seconds):
    """CPU milliseconds per video frame shown. Unlike cores, it holds on a loaded machine: the
    webview then shows fewer frames, each costing about the same."""
    return cores * seconds * 1000 / frames if frames > 0 else float("nan")


def anchor_round(e2e, display, video, idle_seconds):
    """Idle cores of the minimal video window, shown and hidden."""
    process = harness.Process([e2e.anchor, video], os.path.join(e2e.test_dir, "anchor.log"),
                              env=e2e.env())
    try:
        harness.wait_for(lambda: "playing" in process.output() or process.popen.poll() is not None,
                         30, what="the anchor's video to play")
        if "playing" not in process.output():
            raise RuntimeError("the anchor did not play: " + process.output())
        time.sleep(2)
        frames = shown_frames(process)
        shown = cpu_over([process.pid], idle_seconds)
        shown = (*shown, shown_frames(process) - frames)
        display.set_mapped([process.pid], False)
        time.sleep(1)
        hidden = cpu_over([process.pid], idle_seconds)
    finally:
        process.stop()
    return shown, hidden


def breakdown(by_name):
    return ", ".join(f"{name} {value:.2f}" for name, value in
                     sorted(by_name.items(), key=lambda item: -item[1]) if value >= 0.005)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launcher", required=True, help="launcher built with test hooks")
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--server-url", required=True)
    parser.add_argument("--ca-file", required=True)
    parser.add_argument("--publisher", required=True)
    parser.add_argument("--anchor", required=True, help="bench/whole/video_window")
    parser.add_argument("--startup-baseline", required=True, help="bench/startup/minimal_webview")
    parser.add_argument("--video", required=True, help="the page's background video")
    parser.add_argument("--client-size", default="2G", help="bytes of the client (2G, 256M ...)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--startup-runs", type=int, default=5, help="start-ups per round")
    options = parser.parse_args()

    startup = load_bench_module("startup")
    e2e = harness.E2E(options.launcher, options.build_dir, options.server_url, options.ca_file,
                      publisher=options.publisher)
    e2e.anchor = os.path.abspath(options.anchor)
    e2e.begin_test("bench")
    display = harness.wait_for(lambda: Display(e2e.xvfb.display), 5, what="the display")
    rows = {"install": [], "idle": [], "frame": [], "hidden": [], "hidden_anchor": [],
            "startup": []}
    try:
        dist = Distribution(e2e)
        size = load_bench_module("wan").parse_size(options.client_size)
        print(f"generating a client of {size / (1 << 20):.0f} MiB ...", flush=True)
        files = make_client(dist, size)
        total = sum(s for _, s in files)
        server = dist.serve()
        server_pids = [server.process.pid]
        startup_folder = os.path.join(e2e.test_dir, "startup")
        os.makedirs(startup_folder)
        startup_launcher = shutil.copy2(e2e.launcher, startup_folder)
        for round_number in range(1, options.rounds + 1):
            curl_cpu, curl_s, curl_cores = cpu_during(
                server_pids, lambda: curl_fetch(server.url, options.ca_file, files,
                                                os.path.join(e2e.test_dir, "curl-out")))
            curl_cores["curl"] = curl_cpu / curl_s
            (install_s, install_cores), idle, hidden, video = launcher_round(
                e2e, display, files, options.idle_seconds, server_pids)
            anchor_shown, anchor_hidden = anchor_round(e2e, display, os.path.abspath(options.video),
                                                       options.idle_seconds)
            launcher_ms, baseline_ms = [], []
            for _ in range(options.startup_runs):
                baseline_ms.append(startup.first_paint(os.path.abspath(options.startup_baseline),
                                                       e2e.xvfb.display, e2e.test_dir))
                launcher_ms.append(startup.first_paint(startup_launcher, e2e.xvfb.display,
                                                       e2e.test_dir))
            mib = total / (1 << 20)
            rows["install"].append((mib / install_s) / (mib / curl_s))
            rows["idle"].append(idle[0] / anchor_shown[0])
            launcher_frame = ms_per_frame(idle[0], idle[2], options.idle_seconds)
            anchor_frame = ms_per_frame(anchor_shown[0], anchor_shown[2], options.idle_seconds)
            rows["frame"].append(launcher_frame / anchor_frame)
            rows["hidden"].append(hidden[0] / anchor_shown[0])
            rows["hidden_anchor"].append(anchor_hidden[0] / anchor_shown[0])
            rows["startup"].append(statistics.median(launcher_ms) / statistics.median(baseline_ms))
            print(f"round {round_number} (load average {os.getloadavg()[0]:.1f} on "
                  f"{os.cpu_count()} cores):", flush=True)
            print(f"  install {mib:.0f} MiB: launcher {mib / install_s:.0f} MiB/s, "
                  f"curl {mib / curl_s:.0f} MiB/s, ratio {rows['install'][-1]:.3f}")
            print(f"    cores during the install: {breakdown(install_cores)}")
            print(f"    cores during curl: {breakdown(curl_cores)}")
            print(f"  idle {options.idle_seconds:.0f} s, shown: launcher {idle[0]:.2f} cores "
                  f"({breakdown(idle[1])}); anchor {anchor_shown[0]:.2f} cores "
                  f"({breakdown(anchor_shown[1])}); ratio {rows['idle'][-1]:.3f}")
            print(f"  per video frame shown: launcher {launcher_frame:.1f} ms CPU "
                  f"({idle[2] / options.idle_seconds:.1f} frames/s), anchor {anchor_frame:.1f} ms "
                  f"({anchor_shown[2] / options.idle_seconds:.1f} frames/s); ratio "
                  f"{rows['frame'][-1]:.3f}")
            print(f"  idle, hidden: launcher {hidden[0]:.2f} cores ({breakdown(hidden[1])}); "
                  f"anchor hidden {anchor_hidden[0]:.2f} cores; launcher hidden / anchor shown "
                  f"{rows['hidden'][-1]:.3f}")
            print("  video: " + ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                                           for k, v in video.items()))
            print(f"  start-up: launcher {statistics.median(launcher_ms):.0f} ms, minimal "
                  f"{statistics.median(baseline_ms):.0f} ms, ratio {rows['startup'][-1]:.3f}",
                  flush=True)
    finally:
        display.close()
        e2e.end_test()
        e2e.close()

    median = {key: statistics.median(values) for key, values in rows.items()}
    print(f"\nmedians of {options.rounds} rounds:")
    print(f"  install throughput launcher/curl:            {median['install']:.3f} (goal >= 0.9)")
    print(f"  idle CPU launcher/anchor, window shown:      {median['idle']:.3f}")
    print(f"  CPU per video frame launcher/anchor:         {median['frame']:.3f}")
    print(f"  idle CPU launcher hidden/anchor shown:       {median['hidden']:.3f} "
          f"(anchor hidden/shown {median['hidden_anchor']:.3f})")
    print(f"  start-up launcher/minimal program:           {median['startup']:.3f} "
          f"(goal <= 1.15)")


if __name__ == "__main__":
    main()
