#!/bin/bash
# The kernel's device events against the running program: a USB disk or SD
# card arriving through the board's control channel reaches the recorder as a
# disk event; a forged event from another sender and partition events do
# not. Also: the fake IIO temperature files are writable, the rest of /sys is
# not, and an ntpd stub stays running under its name.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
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

check "an ntpd stub keeps running as \"ntpd\"" sbx sh -c \
    '/sandbox/stubs/ntpd -p x & p=$!; sleep 0.5; test "$(cat /proc/$p/comm)" = ntpd; r=$?; kill -9 $p; exit $r'
check "the program still runs" sbx_running
finish
