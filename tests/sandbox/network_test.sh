#!/bin/bash
# The wired network for real inside the sandbox: with static settings eth0
# carries the address, alias, MAC and default route of the settings and the
# resolver file lists the servers; a gateway the kernel refuses ends with the
# guessed one. With DHCP a real busybox udhcpd on the far end of eth0 hands
# out a lease that the program applies (address, route, resolver file, in
# order), a renewal of the same lease runs nothing, a released lease is
# forgotten (the same lease after it is applied again), a new address moves
# the interface.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

# Starts the program with these lines as /duv/duv.ini.
seeded_start() {
    rm -rf "$WORK/sandbox" "$WORK/seed"
    mkdir -p "$WORK/seed"
    printf '%s\n' "$@" > "$WORK/seed/duv.ini"
    sbx_start --peer --ro "$WORK/seed" -- \
        /bin/sh -c "mkdir -p /duv && cp '$WORK/seed/duv.ini' /duv/duv.ini && exec '$ENCODERD' -w 0"
}

# --- static settings
if ! seeded_start "additional_enable:1" "additional_ip:192.168.1.200" "additional_mask:255.255.255.0" \
    "mac:26:11:22:33:44:55" "gateway:10.9.9.9" "dns0:9.9.9.9" "dns1:1.0.0.1"; then
    fail "sandbox starts"; finish
fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
check "the web server listens" wait_until 60 grep -qx "http:80" "$CONSOLE"
addr=$(sbx ip -4 -o addr show dev eth0)
check "eth0 carries 192.168.1.168/24 ($addr)" grep -q "inet 192.168.1.168/24" <<< "$addr"
check "the alias eth0:0 carries 192.168.1.200" grep -q "inet 192.168.1.200/24 .* eth0:0" <<< "$addr"
check "eth0's MAC is the setting" sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' ip -o link show dev eth0 | grep -q 'link/ether 26:11:22:33:44:55'"
check "a gateway the kernel refuses ends with the guessed one" \
    sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' ip route show default | grep -q 'default via 192.168.1.1 dev eth0'"
check "the refused route was tried first, then the guess" file_has_in_order "$STUBS" \
    "route del default gw 0.0.0.0 dev eth0" "route add default gw 10.9.9.9 dev eth0" \
    "route add default gw 192.168.1.1 dev eth0"
check "the resolver file lists the two servers" \
    test "$(sbx cat /etc/resolv.conf)" = "$(printf 'nameserver 9.9.9.9\nnameserver 1.0.0.1')"
check "the link namespace has no default route" test -z "$(sbx_peer ip route show default)"
check "the link namespace forwards nothing" test "$(sbx_peer cat /proc/sys/net/ipv4/ip_forward)" = 0
sbx_stop

# --- DHCP from a real server on the far end of eth0
LEASES=$WORK/udhcpd.leases
udhcpd_conf() {
    cat > "$WORK/udhcpd.conf" <<CONF
start $1
end $2
interface lan0
lease_file $LEASES
pidfile $WORK/udhcpd.pid
opt subnet 255.255.255.0
opt router 192.168.50.1
opt dns 192.168.50.1
CONF
    : > "$LEASES"
}
UDHCPD_PID=""
start_udhcpd() {
    sbx_peer busybox udhcpd -f "$WORK/udhcpd.conf" >> "$WORK/udhcpd.log" 2>&1 &
    UDHCPD_PID=$!
    wait_until 10 test -s "$WORK/udhcpd.pid"
}
# The server runs in the link namespace as a process of the host: stopped
# through its pid file (the background job is only the launcher).
stop_udhcpd() {
    local pid
    pid=$(cat "$WORK/udhcpd.pid" 2>/dev/null)
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; fi
    [ -n "$UDHCPD_PID" ] && wait "$UDHCPD_PID" 2>/dev/null
    rm -f "$WORK/udhcpd.pid"
    UDHCPD_PID=""
}
trap stop_udhcpd EXIT  # also when a check ends the script early

if ! seeded_start "dhcp_enable:1"; then fail "sandbox starts with DHCP"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
sbx_peer ip addr add 192.168.50.1/24 dev lan0
udhcpd_conf 192.168.50.100 192.168.50.100  # one address: the lease is known
start_udhcpd
check "the DHCP client runs as \"udhcpc\"" wait_until 30 sbx sh -c 'p=$(cat /tmpbox/pid_eth0) && [ "$(cat /proc/$p/comm)" = udhcpc ]'
has_addr() { sbx ip -4 -o addr show dev eth0 | grep -q "inet $1/24"; }
check "eth0 carries the leased address" wait_until 60 has_addr 192.168.50.100
default_via() { sbx ip route show default | grep -q "default via $1 dev eth0"; }
check "the default route goes through the leased router" wait_until 20 default_via 192.168.50.1
resolver_lists() { sbx grep -qx "nameserver $1" /etc/resolv.conf; }
check "the resolver file lists the leased server" wait_until 20 resolver_lists 192.168.50.1
check "the lease was applied in order" file_has_in_order "$STUBS" \
    "ifconfig eth0 192.168.50.100 netmask 255.255.255.0" "route del default gw 0.0.0.0 dev eth0" \
    "route del default gw 0.0.0.0 dev usb0" "route del default gw 0.0.0.0 dev wlan0" \
    "route add default gw 192.168.50.1 dev eth0"

# A renewal rewrites the same lease: no new ifconfig. The monitor looks every
# 5 s; 12 s gives it two looks with room for a busy machine.
stamp() { sbx stat -c %Y.%i /tmpbox/eth0_dhcp_ip; }
before=$(stamp)
sbx sh -c 'kill -USR1 $(cat /tmpbox/pid_eth0)'
renewed() { [ "$(stamp)" != "$before" ]; }
check "the client renewed (the lease files were rewritten)" wait_until 20 renewed
sleep 12
check "the renewal ran no new ifconfig" \
    test "$(grep -cx 'ifconfig eth0 192.168.50.100 netmask 255.255.255.0' "$STUBS")" = 1

# The lease given up (the link-down half): its files go, the status document
# shows no lease address, and the same lease after it is applied again.
sbx sh -c 'kill -USR2 $(cat /tmpbox/pid_eth0)'
gone() { ! sbx test -e /tmpbox/eth0_dhcp_ip; }
check "the release removed the lease files" wait_until 20 gone
LOGIN="user=daviv&pass=daviv"
lease_shown() { sbx curl -s --max-time 20 "http://127.0.0.1:80/get_status?$LOGIN" | grep -q "^<ip>$1"; }
check_not "\"/get_status\" shows no lease address" lease_shown 192.168.50.100
sleep 12  # two looks of the monitor while the lease is away, as above
sbx sh -c 'kill -USR1 $(cat /tmpbox/pid_eth0)'
applied_twice() { test "$(grep -cx 'ifconfig eth0 192.168.50.100 netmask 255.255.255.0' "$STUBS")" = 2; }
check "the same lease after the release is applied again" wait_until 30 applied_twice

# Another address: a new pool, then release and renew.
stop_udhcpd
udhcpd_conf 192.168.50.120 192.168.50.120
start_udhcpd
sbx sh -c 'kill -USR2 $(cat /tmpbox/pid_eth0); sleep 1; kill -USR1 $(cat /tmpbox/pid_eth0)'
check "a new address moves the interface" wait_until 60 has_addr 192.168.50.120
check "the move ran ifconfig with the new address" grep -qx "ifconfig eth0 192.168.50.120 netmask 255.255.255.0" "$STUBS"
check "encoderd still runs" sbx_running
stop_udhcpd
no_server() { ! pgrep -f "$WORK/udhcpd.conf" > /dev/null; }
check "no DHCP server left" wait_until 10 no_server
finish
