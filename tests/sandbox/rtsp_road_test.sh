#!/bin/bash
# The RTSP server of the running program, read by ordinary clients inside
# the appliance: with the main stream at H.264 1280 x 720 and the sub stream
# at H.265 640 x 360, each stream's RTSP URI gives the configured codec and
# size over TCP-interleaved and UDP transport and decodes 60 pictures
# without an error; GStreamer's RTSP source plays the main stream as a
# second, different client; multicast delivery when it can be switched on.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

if ! sbx_start -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log

check "the web server answers" wait_until 60 http_answers
check "the RTSP server listens (\"rtsp:554\")" wait_until 60 grep -qx "rtsp:554" "$CONSOLE"
for s in 0 1; do
    echo "INFO: stream $s factory: rtsp_enable $(setting $s rtsp_enable), rtsp_uri $(setting $s rtsp_uri)," \
        "venc_enable $(setting $s venc_enable)"
done

# Small pictures keep the encoders at full rate; the two codecs cover both
# RTP payload formats. RTSP is switched on where the factory has it off.
reply=$(api "/set_output?$LOGIN&output=0&rtsp_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=1280&venc_height=720&restart=0")
check "main stream: RTSP on, H.264 1280 x 720 (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=1&rtsp_enable=1&venc_enable=1&venc_codec=265&venc_width_height_same_as_input=0&venc_width=640&venc_height=360")
check "sub stream: RTSP on, H.265 640 x 360 (\"$reply\")" test "$reply" = succeed
check "the next pass captures the main stream at 1280 x 720" \
    wait_until 60 grep -q "^run 0 1280 x 720 @ " "$CONSOLE"
check "the next pass captures the sub stream at 640 x 360" \
    wait_until 60 grep -q "^run 1 640 x 360 @ " "$CONSOLE"
URI0=$(setting 0 rtsp_uri) URI1=$(setting 1 rtsp_uri)
check "RTSP URIs known ($URI0, $URI1)" test -n "$URI0" -a -n "$URI1"

# A session's audio flows at once, its video from the next key picture: up
# to one GOP later (2 s with the factory GOP of 60 at 30 frames/s). ffprobe
# stops analysing when any track has spanned its analysis time, so that time
# is the longer GOP plus 1.5 s for the pictures to come; with 1.5 s alone a
# quarter of the probes ended before the first picture.
GOP_US=0
for s in 0 1; do
    g=$(setting $s venc_gop) f=$(setting $s venc_framerate)
    [ "${f:-0}" -gt 0 ] && [ $((${g:-0} * 1000000 / f)) -gt $GOP_US ] && GOP_US=$((g * 1000000 / f))
done
ANALYZE_US=$((GOP_US + 1500000))
echo "INFO: longest GOP $GOP_US us; ffprobe analyses $ANALYZE_US us"
# rtsp_streams URL TRANSPORT: "type codec width height" of each track.
rtsp_streams() {
    sbx timeout 30 ffprobe -v error -analyzeduration "$ANALYZE_US" -rtsp_transport "$2" \
        -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 "$1" 2>/dev/null | tr , ' '
}
# rtsp_probe URL TRANSPORT: "codec width height" of the video track.
rtsp_probe() { rtsp_streams "$@" | sed -n 's/^\([^ ]*\) video \(.*\)$/\1 \2/p' | head -n 1; }
# rtsp_decodes URL TRANSPORT: 60 pictures decode without an error message.
rtsp_decodes() {
    local err
    err=$(sbx timeout 40 ffmpeg -nostdin -v error -rtsp_transport "$2" -i "$1" -map 0:v:0 -frames:v 60 \
        -fps_mode passthrough -enc_time_base:v 1:90000 -f null - 2>&1)
    local rc=$?
    if [ $rc -ne 0 ] || [ -n "$err" ]; then echo "  exit $rc: $(echo "$err" | head -5)"; return 1; fi
}
# Sessions begin with the first key picture, so the stream must be up.
stream_up() { [ -n "$(rtsp_probe "$1" tcp)" ]; }
check "the main stream's RTSP session has video" wait_until 60 stream_up "rtsp://127.0.0.1:554$URI0"

for row in "0 $URI0 h264 1280 720" "1 $URI1 hevc 640 360"; do
    read -r s uri codec w h <<< "$row"
    url="rtsp://127.0.0.1:554$uri"
    for t in tcp udp; do
        rtsp_streams "$url" "$t" > "$WORK/streams"
        got=$(sed -n 's/^\([^ ]*\) video \(.*\)$/\1 \2/p' "$WORK/streams" | head -n 1)
        check "stream $s over $t: $codec $w x $h (got \"$got\")" test "$got" = "$codec $w $h"
        check "stream $s over $t: 60 pictures decode without errors" rtsp_decodes "$url" "$t"
    done
    na=$(sed -n 's/^\([^ ]*\) audio.*$/\1/p' "$WORK/streams" | head -n 1)
    echo "INFO: stream $s: audio track in the session description: ${na:-none}"
done

# GStreamer as a second client (its own RTSP and depayloader code).
if sbx sh -c "command -v gst-launch-1.0 && gst-inspect-1.0 rtspsrc && gst-inspect-1.0 avdec_h264" > /dev/null 2>&1; then
    for t in tcp udp; do
        out=$(sbx timeout 40 gst-launch-1.0 rtspsrc "location=rtsp://127.0.0.1:554$URI0" protocols=$t \
            ! decodebin ! identity eos-after=30 ! fakesink 2>&1)
        rc=$?
        if [ $rc -ne 0 ] || grep -q "ERROR" <<< "$out"; then
            fail "GStreamer rtspsrc over $t plays 30 pictures of the main stream (exit $rc)"
            echo "$out" | tail -8
        else
            pass "GStreamer rtspsrc over $t plays 30 pictures of the main stream"
        fi
    done
else
    echo "SKIP: GStreamer client (gst-launch-1.0, rtspsrc or avdec_h264 not installed)"
fi

# Multicast delivery is rtsp_enable 2; the web API may accept only 0 and 1.
api "/set_output?$LOGIN&output=0&rtsp_enable=2" > /dev/null
if [ "$(setting 0 rtsp_enable)" = 2 ]; then
    check "the pass restarts for multicast" wait_until 60 stream_up "rtsp://127.0.0.1:554$URI0"
    check "main stream over multicast: 60 pictures decode without errors" \
        rtsp_decodes "rtsp://127.0.0.1:554$URI0" udp_multicast
else
    echo "SKIP: multicast (\"/set_output\" does not store rtsp_enable 2)"
fi
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
