#!/bin/bash
# The kernel's device events against the running program: a USB disk or SD
# card arriving through the board's control channel reaches the recorder as a
# disk event; a forged event from another sender and partition events do
# not. Also: the fake IIO temperature files are writable, the rest of /sys is
# not, "/get_status" shows their readings (and a changed one) with plausible
# memory and CPU figures, and an ntpd stub stays running under its name.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

if ! sbx_start -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
CONTROL=$SBX_OUT/shared/state/control
control() { printf '%s\n' "$1" >> "$CONTROL"; }
count() { grep -cx "$1" "$CONSOLE"; }

check "the web server listens" wait_until 60 grep -qx "http:80" "$CONSOLE"
# The monitor binds its socket at start-up; an event sent before that is
# lost, so the first one is repeated until it arrives.
sd_arrived() { control "sd add mmcblk1"; sleep 1; grep -qx "insert 0" "$CONSOLE"; }
check "an SD card reaches the recorder as (1, SD card)" wait_until 30 sd_arrived
control "uevent 4242 add@/devices/platform/axi/usb/block/sda"
control "uevent 0 add@/devices/platform/axi/usb/block/sda/sda1"
control "uevent 0 change@/devices/platform/axi/usb/block/sda"
check "the forged, partition and change events did nothing" test "$(count 'insert 1')" = 0
control "usb add"
check "\"usb add\" reaches the recorder as (1, USB disk)" wait_until 10 grep -qx "insert 1" "$CONSOLE"
sleep 1
check "exactly once" test "$(count 'insert 1')" = 1
control "usb remove"
check "\"usb remove\" reaches it as (0, USB disk)" wait_until 10 grep -qx "remove 1" "$CONSOLE"

IIO=/sys/bus/iio/devices/iio:device0
check "the temperature files are there" sbx test -f "$IIO/in_temp0_ps_temp_raw"
check "a test can change a reading" sbx sh -c "echo 41500 > $IIO/in_temp0_ps_temp_raw && grep -qx 41500 $IIO/in_temp0_ps_temp_raw"
check_not "the rest of /sys is read-only" sbx sh -c "echo 1 > /sys/bus/iio/devices/new 2>/dev/null"

# Raw readings and the whole degrees they stand for (raw x 509.314 / 65536 -
# 280.23, cut toward zero): 40000 is 30.6, 41500 is 42.3, 36000 is -0.46.
sbx sh -c "echo 40000 > $IIO/in_temp0_ps_temp_raw; echo 41500 > $IIO/in_temp1_remote_temp_raw;
           echo 36000 > $IIO/in_temp2_pl_temp_raw"
temperatures() {
    local doc
    doc=$(api "/get_status?$LOGIN")
    echo "$(echo "$doc" | element cpu_junction_temperature_ps1)" \
        "$(echo "$doc" | element cpu_junction_temperature_ps2)" "$(echo "$doc" | element cpu_junction_temperature_pl)"
}
t=$(temperatures)
check "\"/get_status\" shows the three readings as 30 42 0 ($t)" test "$t" = "30 42 0"
sbx sh -c "echo 41500 > $IIO/in_temp0_ps_temp_raw"
t=$(temperatures)
check "a changed reading shows in the next document ($t)" test "$t" = "42 42 0"
doc=$(api "/get_status?$LOGIN")
total=$(echo "$doc" | element memorytotal) free=$(echo "$doc" | element memoryfree)
check "memory: $free of $total KiB free" test "${total:-0}" -gt 0 -a "${free:-0}" -gt 0 -a "${free:-0}" -le "${total:-0}"
# The CPU use comes from two of the timer's samples five seconds apart (the
# first ones 3 and 8 s after it starts); the program encodes meanwhile, so
# the machine was busy for some of that time.
cpu_sampled() {
    local cpu
    cpu=$(api "/get_status?$LOGIN" | element cpuusage)
    [ -n "$cpu" ] && [ "$cpu" -ge 1 ] && [ "$cpu" -le 100 ] && return 0
    sleep 0.5
    return 1
}
check "the CPU use is sampled and lies in 1..100" wait_until 30 cpu_sampled

# The stub takes its name when its shell runs it, which a loaded machine may
# delay: waited for up to 10 s.
check "an ntpd stub keeps running as \"ntpd\"" sbx sh -c \
    '/sandbox/stubs/ntpd -p x & p=$!; r=1; for i in $(seq 100); do
         [ "$(cat /proc/$p/comm)" = ntpd ] && { r=0; break; }; sleep 0.1; done
     kill -9 $p; exit $r'
check "the program still runs" sbx_running
finish
