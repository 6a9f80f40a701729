#!/bin/bash
# First process of the sandbox (PID 1 of its own PID namespace, in its own
# mount, network, UTS and IPC namespaces), started by tools/sandbox through
# unshare. It builds the appliance's file system: an overlay of the host's /
# whose writes land on a tmpfs, pivots into it and detaches the host's tree,
# then mounts /proc, a minimal /dev, a fake /sys, private /run and /tmp, and
# installs busybox and the stubs. Only then, with capabilities dropped, does
# it hand over to pid1.sh, which runs the command.
#
# Every write made while preparing the tree goes to paths created here or,
# after the pivot, into the overlay: the host's tree is no longer reachable
# then (except the output directory and read-only binds).
set -euo pipefail

CTL=$1
# shellcheck source=/dev/null
. "$CTL/config"

fail() { echo "sandbox: $*" >&2; exit 120; }

# Host PID of this process (the host's /proc still answers /proc/self here).
read -r host_pid _ < /proc/self/stat
echo "$host_pid" > "$CTL/init.pid.tmp"
mv "$CTL/init.pid.tmp" "$CTL/init.pid"

# Talk-back channels with tools/sandbox, opened before the host tree goes.
exec 8<>"$CTL/started" 9<>"$CTL/go"

mount --make-rprivate /

MNT=$CTL/mnt
mount -t tmpfs -o "size=$SBX_TMPFS_SIZE,mode=0755" sandbox "$MNT"
mkdir "$MNT/upper" "$MNT/work" "$MNT/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$MNT/upper,workdir=$MNT/work" "$MNT/root"
ROOT=$MNT/root

# A fresh directory inside the overlay: remove whatever the lower layer has
# at that name (inside the overlay this only hides it), then create it.
fresh_dir() {
    local p=$ROOT$1
    if [ -L "$p" ] || [ -e "$p" ]; then rm -rf -- "$p"; fi
    mkdir -p -- "$p"
}

fresh_dir /sandbox
mkdir "$ROOT/sandbox/out" "$ROOT/sandbox/tools" "$ROOT/sandbox/.oldroot"
mount --bind "$SBX_SHARED" "$ROOT/sandbox/out"
mount --bind "$SBX_TOOLS" "$ROOT/sandbox/tools"
mount -o remount,bind,ro "$ROOT/sandbox/tools"

# Private /run and /tmp, made before the read-only views so that a view
# below them (a build tree under /tmp) stays visible.
mount -t tmpfs -o nosuid,nodev,mode=0755 run "$ROOT/run"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmp "$ROOT/tmp"

# Read-only views of host directories (the program under test, its sources).
# The paths are canonical (no symlinks) and each component is checked, so the
# mount points are made inside the overlay, never through a link.
for d in "${SBX_RO[@]}"; do
    case $d in /*) ;; *) fail "read-only path must be absolute: $d" ;; esac
    p=$ROOT
    IFS=/ read -r -a parts <<< "${d#/}"
    for c in "${parts[@]}"; do
        [ -n "$c" ] || continue
        p=$p/$c
        if [ -L "$p" ]; then fail "refusing to bind through a symbolic link: $d"; fi
        [ -e "$p" ] || mkdir -- "$p"
        [ -d "$p" ] || fail "not a directory: $d"
    done
    mount --bind "$d" "$p"
    mount -o remount,bind,ro "$p"
done

# Into the new root; the host's tree is detached.
cd "$ROOT"
pivot_root . sandbox/.oldroot
cd /
mount -t proc -o nosuid,nodev,noexec proc /proc
umount -l /sandbox/.oldroot
rmdir /sandbox/.oldroot

# A minimal /dev: no watchdog, no video devices, no disks.
mount -t tmpfs -o nosuid,mode=0755,size=1m dev /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mkdir /dev/pts
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# /proc of this PID namespace; the parts that reach the whole machine are
# read-only or hidden (it was mounted right after the pivot).
for d in sys bus fs irq; do
    if [ -d "/proc/$d" ]; then
        mount --bind "/proc/$d" "/proc/$d"
        mount -o remount,bind,ro "/proc/$d"
    fi
done
# Per network namespace, so writable (a bind copies the read-only flag).
mount --bind /proc/sys/net /proc/sys/net
mount -o remount,bind,rw /proc/sys/net
for f in sysrq-trigger kcore kmsg timer_list; do
    if [ -e "/proc/$f" ]; then mount --bind /dev/null "/proc/$f"; fi
done


# /sys: only what the appliance's program reads; the GPIO tree stays writable.
mount -t tmpfs -o nosuid,nodev,noexec,mode=0755,size=1m sys /sys

# Files of the appliance (templates under /tmpbox, the fake /sys tree...).
install_tree() {
    local src=$1 dst=$2 f rel
    (cd "$src" && find . -mindepth 1 -type d) | while read -r rel; do
        rel=${rel#./}
        if [ -L "$dst/$rel" ] || { [ -e "$dst/$rel" ] && [ ! -d "$dst/$rel" ]; }; then rm -rf -- "${dst:?}/$rel"; fi
        mkdir -p -- "$dst/$rel"
    done
    (cd "$src" && find . -type f) | while read -r f; do
        f=${f#./}
        rm -rf -- "${dst:?}/$f"
        cp -- "$src/$f" "$dst/$f"
    done
}
mkdir -p /duv /tmpbox /tmpbox/web /tmpbox/disk   # web pages in /tmpbox/web; the recording disk mounts on /tmpbox/disk
install_tree /sandbox/tools/sandbox-lib/root /
# The processor and memory topology, read-only (encoders size their thread
# pools from it).
mkdir /sandbox/.sysfs
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sandbox/.sysfs
for d in devices/system/cpu devices/system/node; do
    if [ -d "/sandbox/.sysfs/$d" ]; then
        mkdir -p "/sys/$d"
        mount --bind "/sandbox/.sysfs/$d" "/sys/$d"
        mount -o remount,bind,ro "/sys/$d"
    fi
done
umount /sandbox/.sysfs
rmdir /sandbox/.sysfs
mount --bind /sys/class/gpio /sys/class/gpio
# The system monitor's temperature readings: writable, like the GPIO values.
mount --bind /sys/bus/iio/devices/iio:device0 /sys/bus/iio/devices/iio:device0
mount -o remount,bind,ro /sys

# Busybox applets first on PATH, then the stubs before them.
mkdir /sandbox/bin /sandbox/stubs /sandbox/lib /sandbox/lib/wrap /sandbox/lib/pass /sandbox/lib/daemon /sandbox/replies
# The real Wi-Fi daemons, when the host has them, stay reachable under
# /sandbox/real (the stubs hide their usual paths): they check the files
# the program writes. Copied inside the overlay, never written through.
mkdir /sandbox/real
for p in /usr/sbin/wpa_supplicant /usr/sbin/wpa_cli /usr/sbin/hostapd; do
    if [ -f "$p" ] && [ ! -L "$p" ]; then cp -- "$p" "/sandbox/real/${p##*/}"; fi
done
# A daemon stub keeps running under the program's name: a link named after
# it to a program that only sleeps.
SLEEP=$(readlink -f "$(command -v sleep)")
for a in $(/bin/busybox --list); do
    ln -s /bin/busybox "/sandbox/bin/$a"
done
cp /sandbox/tools/sandbox-lib/stub /sandbox/lib/stub
chmod 755 /sandbox/lib/stub
while read -r name rest; do
    case $name in ''|'#'*) continue ;; esac
    ln -s /sandbox/lib/stub "/sandbox/stubs/$name"
    for w in $rest; do
        case $w in
            wrap) : > "/sandbox/lib/wrap/$name" ;;
            pass) : > "/sandbox/lib/pass/$name" ;;
            daemon) ln -s "$SLEEP" "/sandbox/lib/daemon/$name" ;;
            /*) rm -rf -- "$w"; mkdir -p -- "$(dirname -- "$w")"; cp /sandbox/lib/stub "$w"; chmod 755 "$w" ;;
            *) fail "bad entry in stubs.list: $name $rest" ;;
        esac
    done
done < /sandbox/tools/sandbox-lib/stubs.list
# Standing answers for the simulated board (tools/stub-replies), then the
# caller's (--replies).
for f in /sandbox/tools/stub-replies/*; do
    case $f in */README.md) continue ;; esac
    if [ -f "$f" ]; then cp -- "$f" /sandbox/replies/; fi
done
if [ -d /sandbox/out/replies-seed ]; then
    cp -R /sandbox/out/replies-seed/. /sandbox/replies/
    rm -rf /sandbox/out/replies-seed
fi
ln -s /sandbox/out/state /sandbox/state
declare -p SBX_CMD SBX_FWD SBX_ENV SBX_CWD SBX_CONSOLE > /sandbox/lib/config

# The appliance's own name and resolver file (the program rewrites it).
hostname "$SBX_HOSTNAME"
rm -f /etc/resolv.conf /etc/hostname
printf '%s\n' "$SBX_HOSTNAME" > /etc/hostname
: > /etc/resolv.conf

# Wait for tools/sandbox to finish the network (done from outside with
# nsenter), then drop the capabilities for good and run the command.
read -r _ <&9 || fail "set-up cancelled"
exec 9<&-

exec /usr/bin/setpriv --bounding-set "$SBX_CAPS" --inh-caps -all --no-new-privs \
    -- /bin/sh /sandbox/tools/sandbox-lib/guard /bin/bash /sandbox/tools/sandbox-lib/pid1.sh
