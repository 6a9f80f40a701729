#!/bin/bash
# The 4G modem end to end: the serial simulator holds the AT ports, a real
# busybox udhcpd answers on the carrier end of usb0 in the link namespace.
# The start-up dialogue (IMEI, APN, dial, usb0 up, lease, default route), the
# timer's alternating queries, a lost connection re-dialled, a port that goes
# away; then a modem that only says "OK" and a silent one: start-up goes on.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

SIM_LOG=/sandbox/out/serial   # inside; $SBX_OUT/shared/serial outside
SIM_CTL=/tmp/serial-ctl

# modem_start MODE duv.ini-lines...: the simulator first, then the program.
modem_start() {
    local mode=$1; shift
    rm -rf "$WORK/sandbox" "$WORK/seed"
    mkdir -p "$WORK/seed"
    printf '%s\n' "$@" > "$WORK/seed/duv.ini"
    sbx_start --peer --ro "$WORK/seed" --ro "$SRC/tests/sandbox" --env ENCODERD_SIM_FACTS=modem=1 -- \
        /bin/sh -c "python3 '$SRC/tests/sandbox/serial_sim.py' --log $SIM_LOG --ctl $SIM_CTL --modem $mode \
            ttyUSB0 ttyUSB2 & while [ ! -e $SIM_LOG/ready ]; do sleep 0.05; done;
            mkdir -p /duv && cp '$WORK/seed/duv.ini' /duv/duv.ini && exec '$ENCODERD' -w 0"
    CONSOLE=$SBX_OUT/shared/console.log
    STUBS=$SBX_OUT/shared/stub.log
    USB0=$SBX_OUT/shared/serial/ttyUSB0.log
    USB2=$SBX_OUT/shared/serial/ttyUSB2.log
}
sim_control() { sbx sh -c "mkdir -p $SIM_CTL && echo '$1' > $SIM_CTL/.c && mv $SIM_CTL/.c $SIM_CTL/$(date +%s%N)"; }
count_lines() { grep -cx -- "$2" "$1" 2>/dev/null; }

LEASES=$WORK/udhcpd.leases
cat > "$WORK/udhcpd.conf" <<CONF
start 10.201.0.100
end 10.201.0.100
interface carrier0
lease_file $LEASES
pidfile $WORK/udhcpd.pid
opt subnet 255.255.255.0
opt router 10.201.0.1
opt dns 10.201.0.1
CONF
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

# --- a modem that answers
if ! modem_start normal "g4_apn:internet" "g4_username:alice" "g4_password:s3cret" "g4_auth_type:2"; then
    fail "sandbox starts"; finish
fi
sbx_peer ip addr add 10.201.0.1/24 dev carrier0
: > "$LEASES"
sbx_peer busybox udhcpd -f "$WORK/udhcpd.conf" >> "$WORK/udhcpd.log" 2>&1 &
UDHCPD_PID=$!

check "the IMEI is read first and printed" wait_until 60 grep -qx "imei:866123456789012" "$CONSOLE"
sbx_running || { fail "the sandbox runs"; sbx_dump; finish; }
check "AT+GSN went to ttyUSB0 first" test "$(head -n 1 "$USB0")" = "AT+GSN"
check "three AT+CGDCONT lines on ttyUSB2 with the APN" file_has_in_order "$USB2" \
    'AT+CGDCONT=0,"IP","internet"' 'AT+CGDCONT=1,"IP","internet"' 'AT+CGDCONT=2,"IP","internet"'
check "the dial carries APN and credentials" wait_until 20 grep -qx 'AT^NDISDUP=1,1,"internet","alice","s3cret",2' "$USB0"
check_not "the output shows neither user name nor password" grep -q "alice\|s3cret" "$CONSOLE"
line_of() { grep -n "$1" "$STUBS" | head -n 1 | cut -d: -f1; }
up_then_client() {
    local up client
    up=$(line_of "^ifconfig usb0 up$"); client=$(line_of "^/sbin/udhcpc -i usb0 ")
    [ -n "$up" ] && [ -n "$client" ] && [ "$up" -lt "$client" ]
}
check "usb0 is brought up, then its DHCP client starts" wait_until 20 up_then_client
has_lease() { sbx ip -4 -o addr show dev usb0 | grep -q "inet 10.201.0.100/24"; }
check "usb0 gets its lease from the carrier" wait_until 60 has_lease
default_via_usb0() { sbx ip route show default | grep -q "default via 10.201.0.1 dev usb0"; }
check "the lease monitor routes the default route through usb0" wait_until 30 default_via_usb0

# Queries every 5 s, status first; 4 queries take 20 s (limit 40 s for a busy machine).
queries() { grep -x 'AT^NDISSTATQRY?\|AT^HCSQ?' "$USB0"; }
four_queries() { [ "$(queries | wc -l)" -ge 4 ]; }
check "the timer's queries arrive" wait_until 40 four_queries
check "the queries alternate, the status query first" test "$(queries | head -n 4 | tr '\n' ' ')" = \
    'AT^NDISSTATQRY? AT^HCSQ? AT^NDISSTATQRY? AT^HCSQ? '

# A lost connection: the next status reply says 0; re-dial and a new client.
dials() { count_lines "$USB0" 'AT^NDISDUP=1,1,"internet","alice","s3cret",2'; }
clients() { grep -c "^/sbin/udhcpc -i usb0 " "$STUBS"; }
dials_before=$(dials); clients_before=$(clients)
sim_control lost
redialled() { [ "$(dials)" -gt "$dials_before" ] && [ "$(clients)" -gt "$clients_before" ]; }
check "a lost connection brings a re-dial and a DHCP restart" wait_until 30 redialled

# The simulator closes the AT port: its reader ends, the program runs on.
sim_control "close ttyUSB0"
readers() { sbx sh -c 'cat /proc/$(pidof encoderd)/task/*/comm' | grep -c tty_read; }
no_reader() { [ "$(readers)" = 0 ]; }
check "the port's reader ends" wait_until 20 no_reader
check "the end of the port was printed" grep -q "^tty /dev/ttyUSB0: " "$CONSOLE"
sleep 6  # a timer query now writes to a closed port
check "encoderd still runs" sbx_running
web_answers() { sbx wget -S -O /dev/null http://127.0.0.1/get_sys 2>&1 | grep -q "HTTP/1.[01] [0-9]"; }
check "the web server still answers" web_answers
stop_udhcpd
sbx_stop

# --- "OK" only, and an APN with a double quote (refused already when stored)
if ! modem_start ok 'g4_apn:in"ternet' "g4_username:alice" "g4_password:s3cret"; then
    fail "sandbox starts (OK-only modem)"; finish
fi
check "an OK-only answer gives an empty IMEI" wait_until 60 grep -qx "imei:" "$CONSOLE"
check "the short dial still arrives" wait_until 20 grep -qx 'AT^NDISDUP=1,1' "$USB0"
check "no AT+CGDCONT" test ! -s "$USB2"
check "start-up goes on: the web server listens" wait_until 30 grep -qx "http:80" "$CONSOLE"
sbx_stop

# --- a silent modem: the IMEI read gives up after about 2 s
if ! modem_start silent "g4_apn:internet"; then fail "sandbox starts (silent modem)"; finish; fi
check "a silent modem gives an empty IMEI" wait_until 60 grep -qx "imei:" "$CONSOLE"
check "the dial still arrives" wait_until 30 grep -qx 'AT^NDISDUP=1,1' "$USB0"
check "start-up goes on: the web server listens" wait_until 30 grep -qx "http:80" "$CONSOLE"
sbx_stop
finish
