#!/usr/bin/env bash
# A player's Linux machine: the release launcher (no test hooks) starts and shows its page inside
# a Debian 12 root that holds only the runtime packages of the README (scripts/lib/player-root.sh),
# on an Xvfb screen of its own. "Page shown" is read from the screen: the main button's colour
# over a large area, and the orange of the page's titles, neither of which exists before the
# page has painted.
#   e2e/player_root.sh BUILD_DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:?usage: player_root.sh BUILD_DIR}")
release=$build/player-release
fail() { echo "player root: $*" >&2; exit 1; }

# The release launcher, as a player downloads it: no test hooks, no extra CA.
cmake -S "$repo" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLAUNCHER_SERVER_URL=https://127.0.0.1:18443 >/dev/null 2>&1 ||
  fail "configuring the release build in $release failed"
cmake --build "$release" --target vortelund-launcher -- -j"${LAUNCHER_BUILD_JOBS:-2}" >/dev/null ||
  fail "building the release launcher failed"
launcher=$release/vortelund-launcher

root=$("$repo/scripts/lib/player-root.sh")

work=$(mktemp -d /tmp/player-root.XXXXXX)
xvfb_pid=
launcher_pid=
cleanup() {
  [[ -n $launcher_pid ]] && kill -- -"$launcher_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/player" "$work/home"
export repo root work
cp "$launcher" "$work/player/"

# Runs a command inside the root with the launcher folder at /mnt/player, the screen's socket,
# /proc and /dev, bound in a mount namespace that ends with it; nothing else of this machine.
in_root() {
  "$repo/scripts/lib/in-root" "$root" --bind /tmp/.X11-unix /tmp/.X11-unix \
    --bind "$work" /mnt/player -- env -i PATH=/usr/bin:/bin HOME=/mnt/player/home LANG=C.UTF-8 "$@"
}

# Every library the launcher links is in the root; libcurl, opened on the first request, too.
missing=$(in_root ldd /mnt/player/player/vortelund-launcher 2>&1 | grep 'not found' || true)
[[ -z $missing ]] || fail "libraries missing from the player's root: $missing"
# (the list is read whole first: grep -q stopping early would fail the pipeline)
libraries=$(in_root /sbin/ldconfig -p)
grep -q 'libcurl\.so\.4 ' <<<"$libraries" || fail "libcurl.so.4 is missing from the player's root"

Xvfb -displayfd 8 -screen 0 1280x800x24 -nolisten tcp 8>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 150); do [[ -s $work/display ]] && break; sleep 0.2; done
display=$(head -n 1 "$work/display")
[[ -n $display ]] || fail "Xvfb did not start"

setsid bash -c "$(declare -f in_root); in_root env DISPLAY=:$display \
  /mnt/player/player/vortelund-launcher" >"$work/launcher.log" 2>&1 &
launcher_pid=$!

# Counts the screen's pixels near the main button's colour (enabled or greyed out) and near
# the titles' orange.
page_pixels() {
  ffmpeg -loglevel error -f x11grab -video_size 1280x800 -i ":$display" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 - 2>/dev/null | python3 -c '
import sys
data = sys.stdin.buffer.read()
def near(p, c, d): return all(abs(p[i] - c[i]) <= d for i in range(3))
button = titles = 0
for i in range(0, len(data) - 2, 6):  # every other pixel is plenty
    p = data[i:i + 3]
    if near(p, (44, 30, 20), 5) or near(p, (32, 24, 18), 5): button += 1
    elif near(p, (232, 93, 4), 24): titles += 1
print(button, titles)'
}

shown=
for _ in $(seq 60); do
  sleep 2
  kill -0 "$launcher_pid" 2>/dev/null || { cat "$work/launcher.log" >&2; fail "the launcher ended"; }
  read -r button titles < <(page_pixels)
  if ((button > 20000 && titles > 50)); then shown=1; break; fi
done
if [[ -z $shown ]]; then
  ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i ":$display" -frames:v 1 \
    "$build/player-root-screen.png" 2>/dev/null || true
  cat "$work/launcher.log" >&2
  fail "no page on the screen after 120 s (button-coloured pixels $button, orange $titles; $build/player-root-screen.png)"
fi
echo "player root: the release launcher showed its page in $root ($button button pixels, $titles orange)"
