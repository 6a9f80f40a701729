#!/bin/bash
# Starts "encoderd -w 0" on the simulated appliance: the start-up commands run
# in order, pipeline passes run, the settings are written; after the sandbox
# stops, the host is exactly as before (clock, resolver file, routes,
# interfaces, mounts, installed packages' files, no appliance paths).
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

# Commands the start-up runs, in this order (whole lines of the stub log).
STARTUP_COMMANDS=(
    "date -s 2022.03.22-22:22:22"
    "hwclock -s --utc"
)
# Lines of the program's output that show a pipeline pass running (extended
# regular expression, whole line).
PASS_RUNNING_LINE='Begin:'

host_snapshot "$WORK/before"
dpkg --verify > "$WORK/before/dpkg-verify" 2>&1

if ! sbx_start --peer -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
LOG=$SBX_OUT/shared/stub.log
CONSOLE=$SBX_OUT/shared/console.log

check "start-up commands in order: ${STARTUP_COMMANDS[*]}" \
    wait_until 60 file_has_in_order "$LOG" "${STARTUP_COMMANDS[@]}"
check "a pipeline pass runs (\"$PASS_RUNNING_LINE\")" \
    wait_until 60 grep -qxE "$PASS_RUNNING_LINE" "$CONSOLE"
check "the clock inside is not set (busybox date without the capability)" \
    test "$(sbx date +%Y)" != 2022
check "settings written to /duv/duv.ini" wait_until 30 sbx test -s /duv/duv.ini
# The program sets up eth0, its default route and the resolver file, all
# inside: the link namespace still leads nowhere.
check "eth0 carries the factory address" sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' ip -4 -o addr show dev eth0 | grep -q 'inet 192.168.1.168/24'"
check "the factory default route is inside the sandbox" \
    sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' ip route show default | grep -q 'default via 192.168.1.1 dev eth0'"
check "the resolver file inside names the factory server" sbx grep -qx "nameserver 8.8.8.8" /etc/resolv.conf
check "the link namespace has no default route" test -z "$(sbx_peer ip route show default)"
check "the link namespace forwards nothing" test "$(sbx_peer cat /proc/sys/net/ipv4/ip_forward)" = 0
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers

host_snapshot "$WORK/after"
dpkg --verify > "$WORK/after/dpkg-verify" 2>&1
host_compare "$WORK/before" "$WORK/after"
if cmp -s "$WORK/before/dpkg-verify" "$WORK/after/dpkg-verify"; then
    pass "dpkg --verify unchanged"
else
    fail "dpkg --verify changed"; diff "$WORK/before/dpkg-verify" "$WORK/after/dpkg-verify" | head -20
fi
finish
