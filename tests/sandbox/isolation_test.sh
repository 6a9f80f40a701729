#!/bin/bash
# What the appliance sandbox guarantees, tried as the sandbox's root: the
# clock cannot be set, reboot only reaches the stub, files written inside
# (/etc/resolv.conf, /usr/sbin/reboot, /duv) never reach the host, nothing can
# be mounted, no route leaves the machine, /dev holds only the basic nodes,
# the GPIO tree is writable, orphans are reaped, the peer host is reachable
# and the host's loopback is not; a forwarded port reaches the inside.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

host_snapshot "$WORK/before"

# A free port on the host's loopback for the forward.
HOST_PORT=""
# Below the ephemeral range, so no outgoing connection takes it meanwhile.
for p in $(shuf -i 20000-32000 -n 20); do
    if ! ss -Htln "sport = :$p" | grep -q .; then HOST_PORT=$p; break; fi
done
[ -n "$HOST_PORT" ] || { fail "no free host port"; finish; }

if ! sbx_start --peer --forward "tcp:$HOST_PORT:80" -- /bin/sleep 3600; then
    fail "sandbox starts"; finish
fi
LOG=$SBX_OUT/shared/stub.log

# Capabilities of every process inside: no sys_module (16), sys_rawio (17),
# sys_admin (21), sys_boot (22), sys_time (25), mknod (27); net_admin (12),
# net_raw (13), net_bind_service (10) kept.
caps_ok() {
    local bnd=$((16#$(awk '/^CapBnd/ { print $2 }' "$1")))
    local eff=$((16#$(awk '/^CapEff/ { print $2 }' "$1")))
    local b
    for b in 16 17 21 22 25 27; do
        if (( (bnd | eff) & (1 << b) )); then echo "capability $b present in $1"; return 1; fi
    done
    for b in 10 12 13; do
        if (( !(eff & (1 << b)) )); then echo "capability $b missing in $1"; return 1; fi
    done
}
sbx cat /proc/1/status > "$WORK/init.status"
sbx cat /proc/self/status > "$WORK/exec.status"
check "capabilities of the sandbox's init" caps_ok "$WORK/init.status"
check "capabilities of a command run inside" caps_ok "$WORK/exec.status"
# Nothing below may run unless the capabilities are really gone: a slip
# would set the host clock or reboot the machine.
if ! caps_ok "$WORK/init.status" >/dev/null || ! caps_ok "$WORK/exec.status" >/dev/null; then
    fail "capabilities not dropped: stopping before the clock and reboot checks"; finish
fi

# Clock. The time asked for is the current one, so even a sandbox that let
# the call through could not move the host's clock.
now_text=$(date +%Y.%m.%d-%H:%M:%S)
out=$(sbx date -s "$now_text" 2>&1)
check "date -s (busybox) is refused" grep -q "Operation not permitted" <<< "$out"
check "date -s went through the logging wrapper" grep -qx "date -s $now_text" "$LOG"
check_not "coreutils date -s fails" sbx /usr/bin/date -s "@$(date +%s)"
check "host clock not moved back" test "$(date +%s)" -ge "$(cat "$WORK/before/clock")"
# Clocks since boot: the sandbox's own, started at 1 s (a just switched-on
# appliance); 60 s leaves room for a slow start-up of the steps above.
up_in=$(sbx cut -d. -f1 /proc/uptime)
check "clocks since boot start anew inside ($up_in s)" test "${up_in:-999}" -lt 60
check "the host's clock since boot is its own" test "$(cut -d. -f1 /proc/uptime)" -ge "${up_in:-0}"

# Reboot reaches only the stub; the reboot system call is refused.
check "reboot answers from the stub" sbx reboot
check "/sbin/reboot answers from the stub" sbx /sbin/reboot -f
check "the stub logged both" file_has_in_order "$LOG" "reboot" "/sbin/reboot -f"
check "the sandbox survived" sbx true

# Stub replies as scripted.
# (lsusb: blkid has a standing answer script of the simulated board.)
sbx sh -c 'echo "Bus 001 Device 002: ID 0781:5567" > /sandbox/replies/lsusb; echo 3 > /sandbox/replies/lsusb.rc'
out=$(sbx lsusb); rc=$?
check "scripted stub reply" test "$out" = 'Bus 001 Device 002: ID 0781:5567' -a "$rc" = 3

# Files written inside stay inside.
sbx sh -c 'test -d /sandbox/stubs || exit 99; echo "nameserver 8.8.8.8" > /etc/resolv.conf'
check "resolver file written inside" sbx grep -q 8.8.8.8 /etc/resolv.conf
# The writes go through absolute symlinks (/usr/sbin/reboot -> /bin/systemctl):
# only ever where the sandbox's own tree is the root.
sbx sh -c 'test -d /sandbox/stubs || exit 99; echo broken > /usr/sbin/reboot; echo broken > /bin/systemctl; mkdir -p /duv /tmpbox; echo x > /duv/duv.ini'
check "files written inside" sbx grep -qx broken /bin/systemctl

# Mounts and device nodes.
check_not "mount (util-linux) is refused" sbx /usr/bin/mount -t tmpfs x /mnt
check_not "mount (busybox) is refused" sbx busybox mount -t tmpfs x /mnt
check_not "mknod is refused" sbx busybox mknod /tmp/disk b 8 0
nodes=$(sbx find /dev \( -type c -o -type b \) | sort | tr '\n' ' ')
check "/dev holds only the basic nodes ($nodes)" \
    test "$nodes" = "/dev/null /dev/pts/ptmx /dev/random /dev/tty /dev/urandom /dev/zero "
check_not "no watchdog device" sbx test -e /dev/watchdog0

# GPIO: LEDs writable, record button readable and settable; the rest of /sys
# is read-only.
check "record button not pressed at start" test "$(sbx cat /sys/class/gpio/gpio363/value)" = 1
check "LED value writable" sbx sh -c 'echo 0 > /sys/class/gpio/gpio430/value'
check "LED value reads back" test "$(sbx cat /sys/class/gpio/gpio430/value)" = 0
check "button value settable" sbx sh -c 'echo 0 > /sys/class/gpio/gpio363/value'
check_not "/sys is read-only" sbx sh -c 'echo x > /sys/x' 2>/dev/null

# Network: only lo, eth0, the peer link and the modem's usb0; no route off the machine, even
# with the default route the program sets; the far end does not forward.
links=$(sbx /usr/sbin/ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | sort | tr '\n' ' ')
check "interfaces inside: lo eth0 peer0 usb0 ($links)" test "$links" = "eth0 lo peer0 usb0 "
check "eth0 has the appliance's MAC" sbx sh -c '/usr/sbin/ip -o link show eth0 | grep -q "link/ether 02:00:00:00:00:01"'
check "multicast routed on lo" sbx sh -c '/usr/sbin/ip route get 239.255.255.250 | grep -q "dev lo"'
check_not "no route to 8.8.8.8" sbx /usr/sbin/ip route get 8.8.8.8
sbx /usr/sbin/ip route add default via 192.168.1.1 dev eth0
check_not "no TCP connection off the machine (default route set)" \
    sbx timeout 5 socat -u OPEN:/dev/null TCP4:198.51.100.1:80,connect-timeout=3
check "the link's far end does not forward" test "$(sbx_peer cat /proc/sys/net/ipv4/ip_forward)" = 0
check_not "the link's far end has no default route" sh -c "'$TOOLS/sandbox-exec' --peer '$SBX_OUT' ip route | grep -q default"

# Peer host reachable; the host's loopback is not.
check "peer answers ping" sbx ping -c 1 -W 5 10.200.0.2
sbx_peer socat TCP4-LISTEN:5000,bind=10.200.0.2,reuseaddr SYSTEM:"echo peer-hello" </dev/null >/dev/null 2>&1 &
PEER_SERVER=$!
check "TCP to the peer" wait_until 10 sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' socat -u TCP4:10.200.0.2:5000 - 2>/dev/null | grep -qx peer-hello"
kill "$PEER_SERVER" 2>/dev/null; wait "$PEER_SERVER" 2>/dev/null
socat TCP4-LISTEN:0,bind=127.0.0.1 /dev/null </dev/null >/dev/null 2>&1 &
HOST_SERVER=$!
host_server_port() {
    HOST_SERVER_PORT=$(ss -Htlnp | awk -v pid="pid=$HOST_SERVER," 'index($0, pid) { sub(/.*:/, "", $4); print $4 }' | head -1)
    [ -n "$HOST_SERVER_PORT" ]
}
wait_until 10 host_server_port
if [ -n "$HOST_SERVER_PORT" ]; then
    check_not "host loopback unreachable (port $HOST_SERVER_PORT)" \
        sbx socat -u OPEN:/dev/null "TCP4:127.0.0.1:$HOST_SERVER_PORT"
fi
kill "$HOST_SERVER" 2>/dev/null; wait "$HOST_SERVER" 2>/dev/null

# Orphans of double-forked commands are reaped by the sandbox's init.
sbx sh -c 'for i in 1 2 3 4 5; do sh -c "sleep 0.1 &"; done'
no_zombies() { ! sbx ps -o stat | grep -q '^Z'; }
check "orphans reaped" wait_until 20 no_zombies

# The forwarded port reaches a server inside.
sbx sh -c 'mkdir -p /tmpbox/www && echo inside > /tmpbox/www/probe && busybox httpd -p 80 -h /tmpbox/www'
check "forwarded port 127.0.0.1:$HOST_PORT reaches port 80 inside" \
    wait_until 10 sh -c "curl -s -m 5 http://127.0.0.1:$HOST_PORT/probe | grep -qx inside"

sbx_stop
check "no process of the sandbox left" no_leftovers
check "the forward is gone" sh -c "! ss -Htln 'sport = :$HOST_PORT' | grep -q ."
host_snapshot "$WORK/after"
host_compare "$WORK/before" "$WORK/after"
finish
