#!/bin/bash
# Recording against the running program on the simulated board's default USB
# disk: started by the record button (a press and release through its GPIO
# file) and by "/set_misc?file_record=1", stopped by the web API; each file is
# named by local time, begins with a key frame and holds only the main
# stream; the LED follows; the disk is remounted read-write for a recording
# and read-only after it; "rm_record_file=1" removes only the recordings.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

if ! sbx_start -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
DISKS=$SBX_OUT/shared/state/disks
media_init

check "the web server listens" wait_until 60 grep -qx "http:80" "$CONSOLE"
# The sub stream at another size, so that a recording shows which stream it holds.
reply=$(api "/set_output?$LOGIN&output=1&venc_width_height_same_as_input=0&venc_width=640&venc_height=360")
check "the sub stream is set to 640 x 360 (\"$reply\")" test "$reply" = succeed
check "both streams run" wait_until 60 grep -q "^run 1 640 x 360 " "$CONSOLE"
check "the board publishes its default disk" grep -qx "node /dev/sda1 present 1 type vfat size 32768 free 30720" "$DISKS"
check "the disk is mounted at start-up" grep -qx "mounted /dev/sda1 on /tmpbox/disk/" "$DISKS"
check "blkid ran" grep -qx "/sbin/blkid -s TYPE" "$STUBS"
check "the new disk was made read-only" grep -qx "mount -o remount,ro /tmpbox/disk/" "$STUBS"
check "the record LED is off (level 1)" test "$(sbx cat /sys/class/gpio/gpio362/value)" = 1

button() { sbx sh -c "echo $1 > /sys/class/gpio/gpio363/value"; }
# A recording's start prints a close too when the TS output was already open
# (for the file before it): a stop is judged on the closes counted just
# before it, after its file was begun (the start's close comes first).
closes() { grep -cx 'close record file' "$CONSOLE"; }
closed_since() { test "$(closes)" -gt "$1"; }
recordings() { sbx sh -c 'cd /tmpbox/disk && ls' | grep -E '^[0-9]{8}_[0-9]{6}\.ts$'; }

# A press and release of the button (held for several 50-ms steps).
button 0; sleep 0.5; button 1
check "the button toggles recording once" wait_until 10 grep -qx "record_button 0" "$CONSOLE"
check "goto_recording finds a usable disk" grep -qx "goto_recording 1 0 0 0" "$CONSOLE"
check "the disk is made writable" grep -qx "mount -o remount,rw /tmpbox/disk/" "$STUBS"
check "a file is begun at the next key frame" wait_until 20 grep -q "^begin record /tmpbox/disk/" "$CONSOLE"
check "the record LED is on (level 0)" wait_until 5 sh -c "test \"\$($TOOLS/sandbox-exec $SBX_OUT cat /sys/class/gpio/gpio362/value)\" = 0"
sleep 5
n=$(closes)
reply=$(api "/set_misc?$LOGIN&file_record=0")
check "\"/set_misc\" answers \"succeed\" (got \"$reply\")" test "$reply" = succeed
check "the file is closed" wait_until 10 closed_since "$n"
check "the LED goes off" wait_until 5 sh -c "test \"\$($TOOLS/sandbox-exec $SBX_OUT cat /sys/class/gpio/gpio362/value)\" = 1"
check "remounts in order: ro at start, rw for the recording, ro after it" wait_until 10 \
    file_has_in_order "$STUBS" "mount -o remount,ro /tmpbox/disk/" "mount -o remount,rw /tmpbox/disk/" \
    "mount -o remount,ro /tmpbox/disk/"

# The same through the web API.
reply=$(api "/set_time?$LOGIN&file_record=5")
check "\"/set_time\" answers \"succeed\"" test "$reply" = succeed
check "a second file is begun" wait_until 20 sh -c "test \$(grep -c '^begin record /tmpbox/disk/' '$CONSOLE') -ge 2"
sleep 4
n=$(closes)
api "/set_misc?$LOGIN&file_record=0" > /dev/null
check "the second file is closed" wait_until 10 closed_since "$n"

# Unplugging the disk while recording: the kernel's remove event stops the
# recording, the file is closed, the vanished disk is unmounted; plugging it
# back mounts it again.
api "/set_misc?$LOGIN&file_record=1" > /dev/null
check "a third file is begun" wait_until 20 sh -c "test \$(grep -c '^begin record /tmpbox/disk/' '$CONSOLE') -ge 3"
sleep 3
n=$(closes)
printf 'disk unplug sda\n' >> "$SBX_OUT/shared/state/control"
check "the removal reaches the recorder" wait_until 10 grep -qx "remove 1" "$CONSOLE"
check "the third file is closed" wait_until 10 closed_since "$n"
check "the LED goes off" wait_until 5 sh -c "test \"\$($TOOLS/sandbox-exec $SBX_OUT cat /sys/class/gpio/gpio362/value)\" = 1"
check "the vanished disk is unmounted" wait_until 15 sh -c "! grep -q '^mounted ' '$DISKS'"
printf 'disk plug sda\n' >> "$SBX_OUT/shared/state/control"
check "the disk plugged back is mounted" wait_until 15 grep -qx "mounted /dev/sda1 on /tmpbox/disk/" "$DISKS"

mapfile -t files < <(recordings)
check "three recordings named by local time (${files[*]})" test "${#files[@]}" = 3
main_size=$(sed -n 's/^run 0 \([0-9]*\) x \([0-9]*\) @.*/\1x\2/p' "$CONSOLE" | tail -n 1)
sub_size=$(sed -n 's/^run 1 \([0-9]*\) x \([0-9]*\) @.*/\1x\2/p' "$CONSOLE" | tail -n 1)
for f in "${files[@]}"; do
    sbx cp "/tmpbox/disk/$f" "$CAP_IN/$f"
    key=$(ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 "$CAP/$f" | head -n 1)
    check "$f begins with a key frame" test "$key" = 1
    size="$(stream_field "$CAP/$f" v:0 width)x$(stream_field "$CAP/$f" v:0 height)"
    check "$f holds the main stream ($size; main $main_size, sub $sub_size)" test "$size" = "$main_size"
    check "$f decodes without errors" decodes "$CAP/$f"
    dur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$CAP/$f")
    check "$f lasts a few seconds ($dur)" awk -v d="$dur" 'BEGIN { exit !(d > 2 && d < 30) }'
done
check "stream 1 is never recorded" test "$main_size" != "$sub_size"

# Deleting: only the recorder's own files go.
sbx sh -c 'cd /tmpbox/disk && : > "-rf keep 20240101_000000.ts" && : > 20240101_000000.ts.bak && mkdir 20240102_000000.ts && : > 20240103_000000.mp4'
reply=$(api "/set_misc?$LOGIN&rm_record_file=1")
check "\"rm_record_file\" answers \"succeed\"" test "$reply" = succeed
left=$(sbx sh -c 'cd /tmpbox/disk && ls -A' | sort | tr '\n' '|')
check "only the recordings were removed (left: $left)" \
    test "$left" = "-rf keep 20240101_000000.ts|20240101_000000.ts.bak|20240102_000000.ts|"
check "the program still runs" sbx_running
finish
