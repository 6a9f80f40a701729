#!/bin/bash
# The push outputs of the running program against real servers inside the
# appliance: stream 0 by RTMP to nginx (its RTMP module) once the program
# has run 25 s, surviving a server restart; stream 1 by RTSP push to an
# ffmpeg listener; a server that never answers does not hold up a restart.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
. "$(dirname "$(readlink -f "$0")")/peers_lib.sh"
require_root

if ! sbx_start -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
check "the web server answers" wait_until 60 http_answers
check "nginx with the RTMP module listens on 127.0.0.1:1935" nginx_start 1935

# RTSP push: ffmpeg's listen mode takes one connection per run and the
# program's probe connection is one, so the listener is started again.
RTSP_PORT=8654
sbx sh -c "i=0; while [ \$i -lt 12 ]; do timeout 100 ffmpeg -nostdin -v error -rtsp_flags listen \
    -i rtsp://127.0.0.1:$RTSP_PORT/live/1 -c copy -f mpegts -y $CAP_IN/rtsp\$i.ts; i=\$((i + 1)); done" \
    > "$WORK/rtsp_listener.log" 2>&1 &

# FLV carries no H.265: both streams H.264, small pictures, short GOPs so
# that an output reopens soon after a failure (20 headers of back-off).
SMALL="venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&venc_gop=10"
reply=$(api "/set_output?$LOGIN&output=0&$SMALL&rtmp_enable=1&restart=0")
check "stream 0: H.264, RTMP to the local server (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&$SMALL&rtmp_publish_enable=1&rtmp_publish_uri=rtsp://127.0.0.1:$RTSP_PORT/live/1")
check "stream 1: H.264, RTSP push to 127.0.0.1:$RTSP_PORT (\"$reply\")" test "$reply" = succeed

check "after 25 s the RTMP server is probed (\"push:127.0.0.1,1935\")" \
    wait_until 60 grep -qx "push:127.0.0.1,1935" "$CONSOLE"
check "the RTSP server is probed (\"push:127.0.0.1,$RTSP_PORT\")" \
    wait_until 30 grep -qx "push:127.0.0.1,$RTSP_PORT" "$CONSOLE"
check "a probe connection is closed again" grep -q "^closesocket [0-9]" "$CONSOLE"

# rtmp_codecs: "video-codec audio-codec" of the stream at nginx.
rtmp_codecs() {
    sbx timeout 15 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 \
        rtmp://127.0.0.1:1935/live/0 2> /dev/null | sort -t, -k2 | cut -d, -f1 | tr '\n' ' '
}
has_h264() { rtmp_codecs | grep -q h264; }
check "nginx serves stream 0 with H.264" wait_until 40 has_h264
codecs=$(rtmp_codecs)
check "stream 0 at nginx: H.264 video and AAC audio (got \"$codecs\")" test "$codecs" = "aac h264 "
rtmp_decodes() {
    local err
    err=$(sbx timeout 30 ffmpeg -nostdin -v error -i rtmp://127.0.0.1:1935/live/0 -map 0:v:0 -frames:v 30 \
        -f null - 2>&1)
    [ $? -eq 0 ] && [ -z "$err" ] || { echo "  $(echo "$err" | head -3)"; return 1; }
}
check "30 pictures of stream 0 decode from nginx without errors" rtmp_decodes

# The server goes away and comes back: the program runs on and the push
# resumes at a later key picture.
nginx_stop
sleep 3
check "encoderd still runs without the RTMP server" sbx_running
check "the web server still answers" http_answers
check "nginx starts again" nginx_start 1935
check "the push to nginx resumes" wait_until 60 has_h264
check "30 pictures decode after the restart" rtmp_decodes

# RTSP push: the latest listener run received the stream.
rtsp_got_video() {
    local f
    for f in "$CAP"/rtsp*.ts; do
        [ -s "$f" ] || continue
        [ "$(stream_field "$f" v:0 codec_name) $(stream_field "$f" v:0 width)" = "h264 640" ] && return 0
    done
    return 1
}
check "the RTSP listener received stream 1 (H.264 640 wide)" wait_until 30 rtsp_got_video
grep -q . "$WORK/rtsp_listener.log" && echo "INFO: listener: $(head -3 "$WORK/rtsp_listener.log")"

# A server that never answers: a restart while the thread probes it ends
# the pass without leaving the thread behind.
check "a black-hole listener on 127.0.0.1:8655" black_hole_start 8655
reply=$(api "/set_output?$LOGIN&output=1&rtmp_publish_uri=rtmp://127.0.0.1:8655/live/1")
check "stream 1 pushes to the black hole (\"$reply\")" test "$reply" = succeed
check "the black hole is probed" wait_until 30 grep -qx "push:127.0.0.1,8655" "$CONSOLE"
passes() { grep -c '^run 1 640 x 360 @ ' "$CONSOLE"; }
before=$(passes)
reply=$(api "/set_output?$LOGIN&output=1&rtmp_publish_enable=0")
check "a restart during the probe (\"$reply\")" test "$reply" = succeed
next_pass() { [ "$(passes)" -gt "$before" ]; }
check "the next pass runs" wait_until 30 next_pass
check_not "no push thread was left running" grep -q "muxer_manager.rtmp_thread.[01] is running" "$CONSOLE"
check "encoderd still runs" sbx_running

nginx_stop
sbx_stop
check "no process of the sandbox left" no_leftovers
finish
