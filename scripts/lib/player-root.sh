#!/usr/bin/env bash
# Makes (once) a Debian 12 root holding only what a player installs to run the launcher: a
# minimal Debian plus the packages of the README's Debian line ("Playing on Linux"), without
# recommended packages, so that the list alone has to be enough. No -dev package, no compiler.
#
#   scripts/lib/player-root.sh [ROOT]      prints the root's folder
#
# The root is kept outside the clone (default /var/cache/vortelund/debian12-runtime) and made
# again when the README's list changes. Two runs at once wait for each other (a lock beside it).
# Packages come from this machine's own Debian sources.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
root=${1:-${PLAYER_ROOT:-/var/cache/vortelund/debian12-runtime}}
log() { echo "player-root: $*" >&2; }

# The README's install command for Debian: `sudo apt install PACKAGES`.
packages=$(sed -n 's/^| Debian 12[^|]*| `sudo apt install \([^`]*\)` |$/\1/p' "$repo/README.md")
if [[ -z $packages ]]; then
  log "no Debian install line in README.md (section \"Playing on Linux\")"
  exit 1
fi
stamp="bookworm minbase; $packages"

# The first Debian archive of this machine's sources that serves bookworm itself.
mirror() {
  local f
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    awk '/^URIs:/ {u=$2} /^Suites:/ {for (i=2;i<=NF;i++) if ($i=="bookworm") s=1}
         /^$/ {if (u && s) {print u; exit} u=""; s=0} END {if (u && s) print u}' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] && awk '$1=="deb" && $3=="bookworm" {print $2}' "$f"
  done
  shopt -u nullglob
}

# Runs a command inside ROOT with its own /proc and /dev, which vanish with it.
in_root() {
  "$repo/scripts/lib/in-root" "$1" -- \
    env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "${@:2}"
}

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
if [[ -f $root/.made-for ]]; then
  made_for=$(cat "$root/.made-for")
  [[ $made_for == "$stamp" ]] && { echo "$root"; exit 0; }
  # Packages added to the list are installed into the root made before; any other change makes
  # the root again.
  # shellcheck disable=SC2086
  added=$(comm -13 <(tr ' ' '\n' <<<"${made_for#*; }" | sort) <(tr ' ' '\n' <<<"$packages" | sort))
  removed=$(comm -23 <(tr ' ' '\n' <<<"${made_for#*; }" | sort) <(tr ' ' '\n' <<<"$packages" | sort))
  if [[ ${made_for%%; *} == "${stamp%%; *}" && -z $removed ]]; then
    log "adding $added to the root"
    # shellcheck disable=SC2086
    in_root "$root" apt-get update -qq >>"$root.log" 2>&1 &&
      in_root "$root" apt-get install -y -qq --no-install-recommends $added >>"$root.log" 2>&1 ||
      { log "installing $added failed, see $root.log"; exit 1; }
    echo "$stamp" >"$root/.made-for"
    echo "$root"
    exit 0
  fi
fi

command -v debootstrap >/dev/null || { log "debootstrap is missing (scripts/setup installs it)"; exit 1; }
source_uri=$(mirror | head -n 1)
[[ -n $source_uri ]] || { log "no Debian bookworm archive in this machine's apt sources"; exit 1; }
log "making a Debian 12 root with: $packages (from $source_uri; several minutes)"
started=$SECONDS
work="$root.new"
rm -rf "$work"
debootstrap --variant=minbase bookworm "$work" "$source_uri" >"$root.log" 2>&1 ||
  { log "debootstrap failed, see $root.log"; tail -n 20 "$root.log" >&2; exit 1; }
# The same Debian sources as this machine (updates and security included), nothing else.
rm -f "$work/etc/apt/sources.list"
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  grep -q 'debian-archive-keyring' "$f" && cp "$f" "$work/etc/apt/sources.list.d/"
done
shopt -u nullglob
[[ -n $(ls "$work/etc/apt/sources.list.d") ]] ||
  echo "deb $source_uri bookworm main" >"$work/etc/apt/sources.list"
cp /etc/resolv.conf "$work/etc/resolv.conf" 2>/dev/null || true
# shellcheck disable=SC2086
{ in_root "$work" apt-get update -qq &&
  in_root "$work" apt-get install -y -qq --no-install-recommends $packages &&
  in_root "$work" apt-get clean; } >>"$root.log" 2>&1 ||
  { log "installing the packages failed, see $root.log"; tail -n 20 "$root.log" >&2; exit 1; }
if chroot "$work" dpkg-query -W -f='${Package}\n' | grep -E -- '-dev$|^(gcc|g\+\+|cpp|clang)(-[0-9]+)?$'; then
  log "the root holds a development package or a compiler (above)"
  exit 1
fi
mkdir -p "$work/mnt/player"
echo "$stamp" >"$work/.made-for"
rm -rf "$root"
mv "$work" "$root"
log "root made in $((SECONDS - started)) s"
echo "$root"
