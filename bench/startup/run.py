#!/usr/bin/env python3
"""Start-up benchmark: time from exec to the first paint of the launcher's page, against a
minimal WebKitGTK program started the same way in the same run. Both print the monotonic clock
at the first contentful paint of their page (the launcher only in builds with test hooks). Runs
alternate between the two; the medians and their ratio are printed (goal: ratio <= 1.15)."""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def start_xvfb(work):
    read_fd, write_fd = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                "1280x800x24", "-nolisten", "tcp"], pass_fds=(write_fd,),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        process.kill()
        raise SystemExit("Xvfb did not start")
    return process, ":" + number


def first_paint(program, display, work):
    # One home per program, kept across its runs: players start the launcher with warm caches
    # (GStreamer's plug-in registry, the webview's data).
    home = os.path.join(work, "home-" + os.path.basename(program))
    env = {k: v for k, v in os.environ.items() if k != "WAYLAND_DISPLAY"}
    env.update({"DISPLAY": display, "HOME": home, "XDG_DATA_HOME": home + "/data",
                "XDG_CACHE_HOME": home + "/cache", "XDG_CONFIG_HOME": home + "/config",
                "GDK_BACKEND": "x11", "LAUNCHER_BENCH_FIRST_PAINT": "1"})
    started = time.monotonic_ns()
    process = subprocess.Popen([program], env=env, cwd=os.path.dirname(program),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = process.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise SystemExit(f"{program} did not report a first paint")
    for line in out.decode().splitlines():
        if line.startswith("first-paint "):
            return (int(line.split()[1]) - started) / 1e6
    raise SystemExit(f"{program} printed no first paint (build with LAUNCHER_TEST_HOOKS=ON)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--runs", type=int, default=15)
    options = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vortelund-bench-")
    xvfb, display = start_xvfb(work)
    try:
        # The launcher runs from a folder of its own, as a player would start it.
        folder = os.path.join(work, "launcher")
        os.makedirs(folder)
        launcher = shutil.copy2(os.path.abspath(options.launcher), folder)
        baseline = os.path.abspath(options.baseline)
        first_paint(baseline, display, work)  # warm the system's caches for both
        first_paint(launcher, display, work)
        launcher_ms, baseline_ms = [], []
        for _ in range(options.runs):
            baseline_ms.append(first_paint(baseline, display, work))
            launcher_ms.append(first_paint(launcher, display, work))
    finally:
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    launcher_median = statistics.median(launcher_ms)
    baseline_median = statistics.median(baseline_ms)
    print(f"launcher: exec to first paint, median of {options.runs}: {launcher_median:.0f} ms "
          f"(runs: {', '.join(f'{v:.0f}' for v in launcher_ms)})")
    print(f"minimal WebKitGTK program: {baseline_median:.0f} ms "
          f"(runs: {', '.join(f'{v:.0f}' for v in baseline_ms)})")
    print(f"start-up ratio launcher/minimal: {launcher_median / baseline_median:.3f} "
          f"(goal <= 1.15)")


if __name__ == "__main__":
    main()
