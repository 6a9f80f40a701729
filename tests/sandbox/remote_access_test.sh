#!/bin/bash
# Remote-access daemons in the sandbox: the serial bridge, the frp client and
# telnetd start from the settings and run under their own names; a killed
# bridge or frp client is started again at the next ten-second check.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

rm -rf "$WORK/seed"; mkdir -p "$WORK/seed"
printf '%s\n' "remserial_server_mode:1" "remserial_tcp_port:5151" "remserial_baudrate:115200" \
    "frp_enable:1" "frp_server_addr:frp.example" "frp_server_port:7001" "frp_remote_port:7078" \
    "telnetd_enable:1" > "$WORK/seed/duv.ini"
if ! sbx_start --ro "$WORK/seed" -- \
    /bin/sh -c "mkdir -p /duv && cp '$WORK/seed/duv.ini' /duv/duv.ini && exec '$ENCODERD' -w 0"; then
    fail "sandbox starts"; finish
fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
BRIDGE='./remserial -p 5151 -s 115200 raw /dev/ttyAMA1'  # the stub log joins the arguments
FRPC='/tmpbox/frpc -c /tmpbox/frpc.ini'

check "telnetd is started at start-up" wait_until 60 grep -qx "telnetd" "$STUBS"
check "the bridge is started in server form" wait_until 30 grep -qx -- "$BRIDGE" "$STUBS"
check "the frp client is started" wait_until 30 grep -qx -- "$FRPC" "$STUBS"
check "the start lines are printed" grep -qx './remserial -p 5151 -s "115200 raw" /dev/ttyAMA1 &' "$CONSOLE"
comms() { sbx sh -c 'cat /proc/[0-9]*/comm 2>/dev/null'; }
running() { comms | grep -qx "$1"; }
for d in remserial frpc telnetd; do
    check "$d runs under its own name" wait_until 10 running "$d"
done
check "frpc.ini is filled in from the template" test "$(sbx grep -E '^(server_addr|server_port|remote_port)' /tmpbox/frpc.ini | tr '\n' ' ')" = \
    "server_addr = frp.example server_port = 7001 remote_port = 7078 "
check "frpc.ini is readable by its owner only" test "$(sbx stat -c %a /tmpbox/frpc.ini)" = 600

# Running daemons are left alone: one start each over two checks (25 s).
sleep 25
check "a running bridge is not started again" test "$(grep -cx -- "$BRIDGE" "$STUBS")" = 1
check "a running frp client is not started again" test "$(grep -cx -- "$FRPC" "$STUBS")" = 1

sbx killall remserial frpc
gone() { ! running remserial && ! running frpc; }
check "killall stops both stubs" wait_until 10 gone
restarted() { [ "$(grep -cx -- "$BRIDGE" "$STUBS")" = 2 ] && [ "$(grep -cx -- "$FRPC" "$STUBS")" = 2 ]; }
# The check runs every 10 s; 30 s leaves room for a busy machine.
check "both are started again at the next check" wait_until 30 restarted
check "and run again" wait_until 10 sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' sh -c 'cat /proc/[0-9]*/comm' | grep -qx frpc"
check "encoderd still runs" sbx_running
sbx_stop
finish
