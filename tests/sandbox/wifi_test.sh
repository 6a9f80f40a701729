#!/bin/bash
# Wi-Fi on a simulated wlan0: a veth with the board's MAC whose far end air0
# lies in the link namespace. wpa_cli is scripted (there is no radio);
# addresses, routes, the resolver file and both DHCP sides are real.
# Station with a DHCP profile: a busybox udhcpd on air0 leases the address
# that the lease monitor applies. Station with a static profile: the
# profile's address and gateway. Access point: hostapd.conf filled, wlan0 at
# the access-point address, the program's udhcpd leasing to a client on
# air0, and nothing of it left after switching back to station.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

MAC=02:00:00:00:aa:01
host_snapshot "$WORK/host-before"

# Starts the program with these lines as /duv/duv.ini, wlan0 present.
seeded_start() {
    rm -rf "$WORK/sandbox" "$WORK/seed"
    mkdir -p "$WORK/seed"
    printf '%s\n' "$@" > "$WORK/seed/duv.ini"
    sbx_start --wlan "$MAC" --env "ENCODERD_SIM_FACTS=wlan0=$MAC" --ro "$WORK/seed" -- \
        /bin/sh -c "mkdir -p /duv && cp '$WORK/seed/duv.ini' /duv/duv.ini && exec '$ENCODERD' -w 0"
}
# The station as wpa_cli reports it (tools/stub-replies/wpa_cli.sh).
station_joined() {
    sbx sh -c "mkdir -p /sandbox/replies/wpa_cli && cd /sandbox/replies/wpa_cli &&
        printf 'a0:b1:c2:d3:e4:f5\t2437\t-40\t[WPA2-PSK-CCMP][ESS]\t%s\n' '$1' > scan_r &&
        printf 'id=0\nbssid=a0:b1:c2:d3:e4:f5\nfreq=2437\nlevel=-40\n' > bss-a0:b1:c2:d3:e4:f5 &&
        printf 'bssid=a0:b1:c2:d3:e4:f5\nssid=%s\nfreq=2437\nid=0\nmode=station\npairwise_cipher=CCMP\nwpa_state=COMPLETED\nip_address=%s\n' '$1' '$2' > status.new &&
        mv status.new status"
}
wlan_has() { sbx ip -4 -o addr show dev wlan0 | grep -q "inet $1/24"; }
default_via() { sbx ip route show default | grep -q "^default via $1 dev wlan0"; }

# --- the station's DHCP server on the far end
LEASES=$WORK/udhcpd.leases
cat > "$WORK/udhcpd.conf" <<CONF
start 192.168.60.50
end 192.168.60.50
interface air0
lease_file $LEASES
pidfile $WORK/udhcpd.pid
opt subnet 255.255.255.0
opt router 192.168.60.1
opt dns 192.168.60.1
opt lease 3600
CONF
: > "$LEASES"
UDHCPD_PID=""
stop_udhcpd() {
    local pid
    pid=$(cat "$WORK/udhcpd.pid" 2>/dev/null)
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; fi
    [ -n "$UDHCPD_PID" ] && wait "$UDHCPD_PID" 2>/dev/null
    rm -f "$WORK/udhcpd.pid"
    UDHCPD_PID=""
}
trap stop_udhcpd EXIT

# --- station: profile 0 by DHCP, profile 1 static
if ! seeded_start "ap0_essid:HomeNet" "ap0_psk:secret123" "ap0_dhcp_enable:1" \
    "ap1_essid:OfficeNet" "ap1_psk:officepass1" "ap1_dhcp_enable:0" "ap1_ip:192.168.70.20" \
    "ap1_netmask:255.255.255.0" "ap1_gateway:192.168.70.1"; then
    fail "sandbox starts"; finish
fi
STUBS=$SBX_OUT/shared/stub.log
station_joined HomeNet 192.168.60.50
sbx_peer ip addr add 192.168.60.1/24 dev air0
sbx_peer busybox udhcpd -f "$WORK/udhcpd.conf" >> "$WORK/udhcpd.log" 2>&1 &
UDHCPD_PID=$!
check "the link namespace's DHCP server runs" wait_until 10 test -s "$WORK/udhcpd.pid"
check "wlan0 has the board's MAC" sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' ip -o link show dev wlan0 | grep -q 'link/ether $MAC'"
check "wpa_supplicant was started on the station file" wait_until 30 grep -qx \
    "/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 -c /tmpbox/wpa_supplicant.conf -d -B" "$STUBS"
check "  and keeps running under its name" wait_until 10 sbx pidof wpa_supplicant
check "the station file is private" test "$(sbx stat -c %a /tmpbox/wpa_supplicant.conf)" = 600
check "  and names both networks" sh -c "'$TOOLS/sandbox-exec' '$SBX_OUT' cat /tmpbox/wpa_supplicant.conf |
    grep -q 'ssid=\"HomeNet\"' && '$TOOLS/sandbox-exec' '$SBX_OUT' grep -q 'ssid=\"OfficeNet\"' /tmpbox/wpa_supplicant.conf"
real_reads() {
    sbx sh -c 'rm -f /run/check.pid; /sandbox/real/wpa_supplicant -D wired -i wlan0 -c /tmpbox/wpa_supplicant.conf \
        -B -P /run/check.pid > /run/check.log 2>&1; rc=$?; sleep 0.2; kill $(cat /run/check.pid) 2>/dev/null; exit $rc'
}
if sbx test -x /sandbox/real/wpa_supplicant; then
    check "  the real wpa_supplicant reads it" real_reads
else
    fail "the real wpa_supplicant is not installed (tools/install-deps)"
fi
# route_check acts about 10 s after the start (1 s, scan, 8 s, results).
check "the DHCP profile's lease reaches wlan0" wait_until 60 wlan_has 192.168.60.50
check "  the default route goes through the leased router" wait_until 15 default_via 192.168.60.1
check "  the subnet route was set on wlan0" wait_until 15 grep -qx \
    "route add -net 192.168.60.0 netmask 255.255.255.0 dev wlan0 metric 0" "$STUBS"
check "  the resolver file lists the Wi-Fi name server" wait_until 15 sbx grep -qx "nameserver 192.168.60.1" /etc/resolv.conf
check "  the DHCP client of wlan0 runs as \"udhcpc\"" \
    sbx sh -c 'p=$(cat /tmpbox/pid_wlan0) && [ "$(cat /proc/$p/comm)" = udhcpc ]'
# The lease monitor's Wi-Fi address, as WS-Discovery advertises it.
wifi_advertised() {
    sbx python3 "$SRC/tests/sandbox/discovery_probe.py" probe 239.255.255.250 > "$WORK/probe.out" 2>&1
    grep -qF "http://192.168.60.50/onvif/device_service" "$WORK/probe.out"
}
check "  WS-Discovery advertises the Wi-Fi address" wait_until 20 wifi_advertised
status=$(api "/get_status?$LOGIN" | tr -d '\r' | sed -n '/^<wifi>/,/^<\/wifi>/p')
shows() { grep -qx "$1" <<< "$status"; }
check "the status document shows the station (state, SSID, frequency)" \
    eval 'shows "<state>COMPLETED</state>" && shows "<ssid>HomeNet</ssid>" && shows "<freq>2437</freq>"'

scan=$(api "/get_wifi?$LOGIN")
check "\"/get_wifi\" lists the network in range" grep -q "<ssid>HomeNet</ssid>" <<< "$scan"
printf '%s' "$scan" > "$WORK/scan.xml"
check "  as well-formed XML" xmllint --noout "$WORK/scan.xml"

# The station joins the static profile's network instead.
station_joined OfficeNet 192.168.70.20
check "the static profile's address reaches wlan0" wait_until 40 wlan_has 192.168.70.20
check "  the default route goes through the profile's gateway" wait_until 15 default_via 192.168.70.1
check "encoderd still runs" sbx_running
sbx_stop
stop_udhcpd

# --- access point
if ! seeded_start "wifi_ap_mode:1" "wifi_hostap_essid:StudioAP" "wifi_hostap_psk:studiopass1"; then
    fail "sandbox starts in access-point mode"; finish
fi
STUBS=$SBX_OUT/shared/stub.log
check "hostapd, the address and the DHCP server were started in order" wait_until 30 file_has_in_order "$STUBS" \
    "./hostapd -B hostapd.conf" "ifconfig wlan0 192.168.8.8" "udhcpd -fS /tmpbox/udhcpd.conf"
check "  hostapd keeps running under its name" wait_until 10 sbx pidof hostapd
conf=$(sbx cat /tmpbox/hostapd.conf)
check "hostapd.conf holds the settings" eval 'grep -qx "ssid=StudioAP" <<< "$conf" && ! grep -q "%%" <<< "$conf"'
check "  and is private" test "$(sbx stat -c %a /tmpbox/hostapd.conf)" = 600
check "  the template is kept" sbx grep -q '%%ssid%%' /tmpbox/hostapd.conf.template
hostapd_reads() {
    local out
    out=$(sbx /sandbox/real/hostapd /tmpbox/hostapd.conf 2>&1)
    ! grep -q "errors found in configuration file" <<< "$out" && grep -q nl80211 <<< "$out"
}
check "  the real hostapd reads it without errors" hostapd_reads
check "wlan0 carries the access-point address" wait_until 10 wlan_has 192.168.8.8
lease=$(sbx_peer busybox udhcpc -i air0 -n -q -t 5 -T 2 -s /bin/true 2>&1)
check "a client on air0 gets an address from the program's udhcpd ($(grep -o 'lease of [0-9.]*' <<< "$lease"))" \
    grep -q "lease of 192.168.8.1[0-9][0-9] obtained" <<< "$lease"
reply=$(api "/set_sys?$LOGIN&wifi_hostap_essid=NewStudio")
new_ssid() { sbx grep -qx "ssid=NewStudio" /tmpbox/hostapd.conf; }
check "a changed SSID reaches hostapd.conf at the next start (reply $reply)" wait_until 10 new_ssid
reply=$(api "/set_sys?$LOGIN&wifi_ap_mode=0")
check "switching to station stops the daemons in order (reply $reply)" wait_until 10 file_has_in_order "$STUBS" \
    "killall udhcpd" "killall hostapd" "killall wpa_supplicant" "ifconfig wlan0 up"
no_ap_daemons() { ! sbx pidof udhcpd > /dev/null && ! sbx pidof hostapd > /dev/null; }
check "  no udhcpd or hostapd is left" wait_until 10 no_ap_daemons
check "  the station runs" wait_until 10 sbx pidof wpa_supplicant
check "encoderd still runs" sbx_running
sbx_stop

host_snapshot "$WORK/host-after"
host_compare "$WORK/host-before" "$WORK/host-after"
check "no process of the sandbox is left" no_leftovers
finish
