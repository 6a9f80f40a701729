#!/bin/bash
# The program follows its inputs on the simulated board, as a viewer of
# /0.ts sees it: with HDMI unplugged the stream shows "nosignal.png" (made
# at set-up in the program's working directory) scaled to the encoding size,
# in every encoder format (PSNR of a key picture against the picture scaled
# here; Y800 and XV10 on the luma); plugged again in the same format the
# live picture comes back; a new format with the stream following the input
# gives a stream of that size; SDI shows the test picture's yellow box, and
# mixed inputs (stream 0 SDI, stream 1 HDMI) set switch 3 with each stream
# showing its own input. The stub log holds each capture run's media-ctl
# and yavta lines, the state file the converter and switch values.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root
PICTURE=$SRC/tests/sandbox/picture_check.py

if ! sbx_start -- "${WITH_NOSIGNAL_PNG[@]}" "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUB=$SBX_OUT/shared/stub.log
STATE=$SBX_OUT/shared/state/media
media_init
check "the web server answers" wait_until 60 http_answers
check "a pass captures the main stream" wait_until 60 grep -q "^run 0 " "$CONSOLE"
check "nosignal.png made in the working directory" sbx test -s /tmpbox/nosignal.png
sbx cp /tmpbox/nosignal.png "$CAP_IN/nosignal.png"

control() { sbx sh -c "echo '$1' > /sandbox/state/control"; }
# The console's length before a request: what follows belongs to later passes
# (the two streams' "run" lines of one pass come in either order).
runs() { wc -l < "$CONSOLE"; }
# set_output LABEL OUTPUT PARAMS: settings through "/set_output" (restart).
set_output() {
    local reply
    reply=$(api "/set_output?$LOGIN&output=$2&$3")
    check "$1 (\"$reply\")" test "$reply" = succeed
}
# after_new_run PATTERN: waits for a line matching PATTERN after the first
# $RUNS lines of the console.
after_new_run() {
    wait_until 60 sh -c "tail -n +$((RUNS + 1)) '$CONSOLE' | grep -q '$1'"
}
ts_flows() { capture probe.ts "$(setting 0 http_ts_uri)" 1; [ -s "$CAP/probe.ts" ]; }
grab() { capture "$1" "$(setting "${2:-0}" http_ts_uri)" "${3:-3}"; }

RUNS=$(runs)
set_output "stream 0 at H.264 720 x 576" 0 "venc_codec=96&venc_profile=100&venc_fourcc=842094158&venc_width_height_same_as_input=0&venc_width=720&venc_height=576&http_ts_enable=1"
check "a run at 720 x 576" after_new_run "^run 0 720 x 576 @ "

# HDMI unplugged: the no-signal picture, in each encoder format.
RUNS=$(runs)
control "hdmi unplug"
check "unplugging HDMI starts a run without signal" after_new_run "^load yuv:"
check "the stream flows" wait_until 30 ts_flows
psnr_ok() {
    local out
    out=$("$PICTURE" psnr "$CAP/$1" "$CAP/nosignal.png" ${2:+luma})
    local rc=$?
    echo "  $out"
    PSNRS="$PSNRS ${1%.ts}:$(echo "$out" | sed -n 's/^PSNR //p')"
    return $rc
}
PSNRS=""
grab nosig_nv12.ts
check "NV12: a key picture is nosignal.png at 720 x 576" psnr_ok nosig_nv12.ts
# Format, codec and a profile that takes it (H.265 for the 4:0:0 ones).
for row in "NV16 909203022 96 122" "XV15 892425816 96 110" "XV20 808605272 96 122" \
    "Y800 808466521 265 33325060 luma" "XV10 808539736 265 31227908 luma"; do
    read -r name code codec profile luma <<< "$row"
    RUNS=$(runs)
    set_output "$name: format and profile taken" 0 "venc_fourcc=$code&venc_codec=$codec&venc_profile=$profile"
    check "$name: a new run without signal" after_new_run "^load yuv:"
    wait_until 30 ts_flows
    grab "nosig_$name.ts"
    check "$name: a key picture is nosignal.png at 720 x 576${luma:+ (luma)}" psnr_ok "nosig_$name.ts" $luma
done
echo "INFO: PSNR of the no-signal key picture (dB):$PSNRS"
grep -E "^(failed |error load yuv|error write yuv)" "$CONSOLE" | sort -u | sed 's/^/  /'
check "no tool or conversion failure on the console" sh -c "! grep -qE '^(failed ffmpeg|error load yuv|error write yuv)' '$CONSOLE'"

# Plugged again in the same format: the live picture (white box) is back.
RUNS=$(runs)
set_output "back to H.264 NV12" 0 "venc_fourcc=842094158&venc_codec=96&venc_profile=100&restart=0"
control "hdmi plug 1920x1080p30"
check "the regained signal restarts into a live run" after_new_run "^run 0 720 x 576 @ 30 hdmi"
wait_until 30 ts_flows
grab live.ts
check "the live test picture (white box) is back" "$PICTURE" box "$CAP/live.ts" white

# A new format with the stream following the input: 1280 x 720.
RUNS=$(runs)
set_output "stream 0 follows the input size" 0 "venc_width_height_same_as_input=1&restart=0"
control "hdmi plug 1280x720p60"
check "a run at 1280 x 720" after_new_run "^run 0 1280 x 720 @ "
wait_until 30 ts_flows
grab follow.ts
w=$(stream_field "$CAP/follow.ts" v:0 width) h=$(stream_field "$CAP/follow.ts" v:0 height)
check "the stream is 1280 x 720 (got $w x $h)" test "$w" = 1280 -a "$h" = 720

# SDI: stream 0 on SDI shows the yellow box.
RUNS=$(runs)
control "sdi plug 1920x1080i59.94"
set_output "stream 0 on SDI at 720 x 576" 0 "venc_input=1&venc_width_height_same_as_input=0&venc_width=720&venc_height=576"
check "a run on SDI" after_new_run "^run 0 720 x 576 @ .* sdi"
wait_until 30 ts_flows
grab sdi.ts
check "stream 0 shows the SDI picture (yellow box)" "$PICTURE" box "$CAP/sdi.ts" yellow

# Mixed: stream 1 on HDMI.
RUNS=$(runs)
set_output "stream 1 on HDMI at 640 x 360" 1 "venc_enable=1&venc_input=0&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&http_ts_enable=1"
check "a run with both streams" after_new_run "^run 1 640 x 360 @ .* hdmi"
check "switch 3 in the state file" wait_until 10 grep -qx "switch 3" "$STATE"
wait_until 30 ts_flows
grab mixed0.ts 0 &
P=$!
grab mixed1.ts 1
wait $P
check "mixed: stream 0 shows SDI (yellow box)" "$PICTURE" box "$CAP/mixed0.ts" yellow
check "mixed: stream 1 shows HDMI (white box)" "$PICTURE" box "$CAP/mixed1.ts" white
sed 's/^/  /' "$STATE"
check "the converters were written (fps lines with rates)" grep -qE "^fps[01] [1-9][0-9]* [1-9][0-9]* [1-9]" "$STATE"

# The commands of the capture runs.
n_runs=$(grep -cE "^run [01] " "$CONSOLE")
n_pads=$(grep -c "^media-ctl -d /dev/media[01] --set-v4l2 " "$STUB")
n_yavta=$(grep -c "^yavta " "$STUB")
echo "INFO: $n_runs capture runs, $n_pads pad formats, $n_yavta yavta lines"
check "four pad formats and five controls a capture run" test "$n_pads" -ge $((4 * n_runs)) -a "$n_yavta" -ge $((5 * n_runs))
check "the SDI link set on every pass" grep -q "^media-ctl -d /dev/media1 -l .*'a0080000.v_proc_ss':0\[1\]" "$STUB"
check "every yavta line names a sub-device" sh -c "! grep '^yavta ' '$STUB' | grep -vqE ' /dev/v4l-subdev[0-9]+\$'"
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
