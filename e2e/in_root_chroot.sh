#!/usr/bin/env bash
# The mount set-up of the player's root (scripts/lib/in-root) run from inside a chroot, as some CI
# systems and contributors run the suites: there / is not a mount point, so its propagation
# cannot be changed. The chroot is made here from this machine's own programs; it runs in a mount
# namespace of this test whose / is shared, as under systemd, so that a mount leaking out of
# in-root shows.
#   e2e/in_root_chroot.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "in-root from a chroot: $*" >&2; exit 1; }
((EUID == 0)) || fail "needs root (mount namespaces and chroot)"

chroot_dir=$(mktemp -d /tmp/in-root-chroot.XXXXXX)
trap 'rm -rf "$chroot_dir"' EXIT
# Copies programs with the libraries they load into a root folder.
copy_programs() {  # ROOT PROGRAM...
  local root=$1 name program library
  shift
  for name in "$@"; do
    program=$(type -P "$name") || fail "$name is missing"
    cp --parents -L "$program" "$root"
    for library in $(ldd "$program" | grep -o '/[^ ]*'); do
      cp --parents -L -n "$library" "$root"
    done
  done
}
copy_programs "$chroot_dir" bash env unshare mount umount chroot mountpoint mkdir grep
mkdir -p "$chroot_dir"/{proc,dev,tmp,work}
cp "$repo/scripts/lib/in-root" "$chroot_dir/work/"
# The root in-root enters: a shell, and its own /proc and /dev to be.
inner=$chroot_dir/work/inner
mkdir -p "$inner"/{proc,dev}
copy_programs "$inner" dash

outcome=$(unshare --mount --propagation private bash -c '
  chroot_dir=$1
  mount --make-rshared /
  mount -t proc proc "$chroot_dir/proc"
  mount --rbind /dev "$chroot_dir/dev"
  chroot "$chroot_dir" /usr/bin/env PATH=/usr/bin:/usr/sbin:/bin:/sbin bash -c "
    unshare --mount --propagation private true 2>/dev/null && echo propagation-changed
    /work/in-root /work/inner -- /usr/bin/dash -c \
      \"test -c /dev/null && test -r /proc/self/mountinfo && echo ran\" || echo failed \$?
    grep /work/inner /proc/self/mountinfo && echo mount-left
    true"
' _ "$chroot_dir" 2>&1) || fail "the chroot did not run: $outcome"
case $outcome in
  *propagation-changed*) fail "the chroot's / is a mount point here: nothing is tested" ;;
  *mount-left*) fail "a mount outlived in-root: $outcome" ;;
  ran) echo "in-root from a chroot: the command ran with its /proc and /dev; no mount left" ;;
  *) fail "$outcome" ;;
esac
