#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command as a new Debian 12 machine would; usage() says how.
#
# The root is made once by mmdebstrap (minbase), checked against the
# archive keyring, and cached as a tarball in set-up's cache folder,
# which holds only what mmdebstrap made; every run unpacks it anew. The
# root gets this machine's apt sources, settings, keys, pins and DNS
# configuration, and shares its downloaded .deb files, never its installed
# ones. Everything runs in mount and PID namespaces of its own, so that
# nothing stays mounted and no process stays behind, however the run ends;
# the root's folder is removed.
#
# No other user of this machine may reach into the root while root works
# there: it sits one level below a folder that only root can enter, set-up
# runs as root before the test user owns anything, and that user's uid and
# gid belong to no account or group of this machine.
set -euo pipefail

usage() {
    cat >&2 <<'USAGE'
Usage: scripts/fresh-root.sh 'COMMAND'

Runs COMMAND in a clone of this checkout's current commit (HEAD: uncommitted
changes are left out) inside a new minimal Debian 12 root, as a new machine
would, the way a CI job runs in a debian:12 container: scripts/setup.sh as
root there, then COMMAND as an ordinary user made there. Prints the set-up's
time and COMMAND's time and exits with COMMAND's status (or 1 when the root
or its set-up could not be made). Needs root on this machine: mmdebstrap,
chroot and mounts.
USAGE
    exit 2
}

if [ $# -ne 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
    usage
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-root: making a root file system needs root (mmdebstrap, chroot, mounts); run it as root" >&2
    exit 2
fi
command=$1
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
commit=$(git -C "$repo" rev-parse HEAD)
# shellcheck source=scripts/cache.sh
. "$repo/scripts/cache.sh"
tarball=$cache/debian12-minbase.tar.gz
user=tester

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if ! command -v mmdebstrap >/dev/null || [ ! -s "$keyring" ]; then
    echo "fresh-root: installing mmdebstrap and the Debian archive keyring"
    apt-get install -y -qq --no-install-recommends mmdebstrap debian-archive-keyring >/dev/null
fi
if [ ! -s "$tarball" ]; then
    echo "fresh-root: making a minimal Debian 12 root with mmdebstrap, once, into $tarball"
    mkdir -p "$cache"
    # mmdebstrap builds the root in a new folder of $TMPDIR that anyone may
    # enter, with a tmp/ open to all: here inside one of root's alone (0700),
    # which _apt cannot enter either, so apt downloads as root.
    work=$(mktemp -d /var/tmp/debian12.XXXXXX)
    new_tarball=$cache/debian12-minbase.new.tar.gz # .tar.gz: mmdebstrap compresses by the name
    # Every package checked against the archive's keys, or no root at all.
    # /usr merged by links, as debootstrap does, not by the usrmerge package
    # and the perl it needs. A failed mmdebstrap leaves no half tarball behind.
    if TMPDIR=$work mmdebstrap --mode=root --variant=minbase --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
        --logfile="$work/log" bookworm "$new_tarball" "deb [signed-by=$keyring] http://deb.debian.org/debian bookworm main"; then
        mv "$new_tarball" "$tarball"
    else
        tail -n 20 "$work/log" >&2
    fi
    rm -rf --one-file-system "$work" "$new_tarball" # not into a mount left behind
    [ -s "$tarball" ] || {
        echo "fresh-root: mmdebstrap failed" >&2
        exit 1
    }
fi

top=$(mktemp -d /var/tmp/fresh-root.XXXXXX) # root's alone, 0700
root=$top/root
inner=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
    # Ending the namespace's first process ends every process in it and with
    # the namespace every mount; the check after it is for what cannot be.
    [ -z "$inner" ] || kill -KILL "$inner" 2>/dev/null || true
    wait 2>/dev/null || true
    if grep -q " $top/" /proc/self/mounts; then
        echo "fresh-root: still mounted under $top; left in place" >&2
    else
        rm -rf --one-file-system "$top"
    fi
}
trap cleanup EXIT
trap 'echo "fresh-root: interrupted" >&2; exit 130' INT
trap 'echo "fresh-root: terminated" >&2; exit 143' TERM

start=$SECONDS
mkdir "$root"
tar -C "$root" -xzf "$tarball"
chmod 755 "$root" # a / as on any machine; $top keeps others out
# This machine's package registry and resolver, not its installed files: its
# whole apt configuration that decides what gets installed (sources, settings,
# keys and pins), so that the root resolves packages as this machine does.
rm -rf "$root/etc/apt/sources.list" "$root/etc/apt/sources.list.d" "$root/etc/apt/apt.conf.d" \
    "$root/etc/apt/trusted.gpg.d" "$root/etc/apt/preferences" "$root/etc/apt/preferences.d"
cp -a /etc/apt/sources.list.d /etc/apt/apt.conf.d /etc/apt/trusted.gpg.d "$root/etc/apt/"
for file in sources.list preferences preferences.d; do
    [ ! -e "/etc/apt/$file" ] || cp -a "/etc/apt/$file" "$root/etc/apt/"
done
# The shared .deb folder stays: apt in the root must not empty it.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q --no-local "$repo" "$root/home/$user/src"
git -C "$root/home/$user/src" checkout -q --detach "$commit"
echo "fresh-root: commit $(git -C "$repo" log -1 --format='%h %s' "$commit")"
echo "fresh-root: root unpacked in $((SECONDS - start)) s"
# The test user's uid and gid: a number that no account or group of this
# machine has (nor of the root), or that account would own the user's files.
id=20000
while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null ||
    grep -q "^[^:]*:[^:]*:$id:" "$root/etc/passwd" "$root/etc/group"; do
    id=$((id + 1))
done

# Runs inside the namespaces: mounts, set-up as root, COMMAND as the user.
# shellcheck disable=SC2016  # expanded by the inner shell
inside='
set -euo pipefail
root=$1 user=$2 id=$3 command=$4
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount --bind /var/cache/apt/archives "$root/var/cache/apt/archives"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" ${PHONE_SYSPARTS_CACHE:+"PHONE_SYSPARTS_CACHE=$PHONE_SYSPARTS_CACHE"} "$@"; }
in_root groupadd -g "$id" "$user"
in_root useradd -u "$id" -g "$id" "$user"
start=$SECONDS
if ! in_root /bin/bash -c "cd /home/$user/src && scripts/setup.sh"; then
  echo "fresh-root: scripts/setup.sh failed as root after $((SECONDS - start)) s" >&2
  exit 1
fi
echo "fresh-root: set-up as root took $((SECONDS - start)) s"
# Handed to the user only now, as root ran set-up from there.
in_root chown -R "$user:" "/home/$user"
start=$SECONDS
status=0
in_root runuser -u "$user" -- /bin/bash -c "cd && cd src && $command" || status=$?
echo "fresh-root: \"$command\" as $user exited $status after $((SECONDS - start)) s"
exit $status
'
status=0
unshare --mount --propagation private --pid --fork --kill-child \
    /bin/bash -c "$inside" inside "$root" "$user" "$id" "$command" </dev/null &
inner=$!
wait "$inner" || status=$?
inner=
exit $status
