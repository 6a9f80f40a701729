#!/bin/bash
# The HTTP media streams of the running program, read by ordinary clients
# inside the appliance: the transport stream of the main stream with the
# factory settings (codec and size as configured, steady timestamps,
# decodable from its first key frame); then, with the main stream switched
# to H.264 1280 x 720 and the sub stream on at 640 x 360, both transport
# streams, the FLV and fragmented-MP4 streams, a client joining a stream
# that already has one, and two clients at once.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

if ! sbx_start -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init

check "the web server answers" wait_until 60 http_answers
check "a pass captures the main stream" wait_until 60 grep -q "^run 0 " "$CONSOLE"

# Factory settings of the main stream.
api "/get_output?$LOGIN&output=0" > "$WORK/out0.xml"
for name in venc_enable venc_codec venc_width venc_height venc_framerate http_ts_enable http_ts_uri \
    http_flv_uri http_fmp4_uri; do
    eval "S0_$name=\$(element $name < \"$WORK/out0.xml\")"
done
echo "INFO: main stream: enable $S0_venc_enable codec $S0_venc_codec $S0_venc_width x $S0_venc_height" \
    "@ $S0_venc_framerate, TS $S0_http_ts_enable $S0_http_ts_uri"
check "main stream encodes with the factory settings" test "$S0_venc_enable" = 1 -a "$S0_http_ts_enable" = 1
codec_name() { case $1 in 96) echo h264 ;; 265) echo hevc ;; *) echo "codec$1" ;; esac; }

# The factory main stream: large pictures may not be encoded at full rate on
# a loaded machine, so only the order of the timestamps is held to here.
capture factory.ts "$S0_http_ts_uri" 5
F=$CAP/factory.ts
if [ -s "$F" ]; then
    c=$(stream_field "$F" v:0 codec_name); w=$(stream_field "$F" v:0 width); h=$(stream_field "$F" v:0 height)
    want=$(codec_name "$S0_venc_codec")
    check "factory TS: video $want $S0_venc_width x $S0_venc_height (got $c $w x $h)" \
        test "$c" = "$want" -a "$w" = "$S0_venc_width" -a "$h" = "$S0_venc_height"
    check "factory TS: decode timestamps increase" \
        sh -c "ffprobe -v error -select_streams v:0 -show_entries packet=dts -of csv=p=0 '$F' |
               grep -E '^[0-9]+' | awk 'NR > 1 && \$1 <= p { exit 1 } { p = \$1 }'"
    check "factory TS: decodable from the first key frame" decodes "$F" from-key
else
    fail "factory TS: received data"
fi

# Small pictures, H.264 (FLV carries no H.265 in this muxer), both streams on.
reply=$(api "/set_output?$LOGIN&output=0&venc_codec=96&venc_width_height_same_as_input=0&venc_width=1280&venc_height=720&restart=0")
check "main stream set to H.264 1280 x 720 (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&http_ts_enable=1&http_flv_enable=1&http_fmp4_enable=1")
check "sub stream on at H.264 640 x 360 (\"$reply\")" test "$reply" = succeed
check "the next pass captures the main stream at 1280 x 720" \
    wait_until 60 grep -q "^run 0 1280 x 720 @ " "$CONSOLE"
for s in 0 1; do
    api "/get_output?$LOGIN&output=$s" > "$WORK/new$s.xml"
    for name in venc_framerate http_ts_uri http_flv_uri http_fmp4_uri http_flv_enable http_fmp4_enable; do
        eval "N${s}_$name=\$(element $name < \"$WORK/new$s.xml\")"
    done
done
FPS0=$N0_venc_framerate FPS1=$N1_venc_framerate
check "frame rates known ($FPS0, $FPS1)" test "${FPS0:-0}" -gt 0 -a "${FPS1:-0}" -gt 0
# The first bytes of the new pass.
have_ts() { capture probe.ts "$N0_http_ts_uri" 2; [ -s "$CAP/probe.ts" ]; }
check "the main transport stream flows again" wait_until 60 have_ts

# Main TS (6 s) with a second client joining once the first has data, the
# sub stream's TS, and the FLV and fMP4 streams, all at the same time.
capture main_a.ts "$N0_http_ts_uri" 6 &
A=$!
capture sub.ts "$N1_http_ts_uri" 6 &
B=$!
if [ "$N0_http_flv_enable" = 1 ]; then capture main.flv "$N0_http_flv_uri" 6 & fi
C=$!
if [ "$N0_http_fmp4_enable" = 1 ]; then capture main.mp4 "$N0_http_fmp4_uri" 6 & fi
D=$!
wait_until 20 test -s "$CAP/main_a.ts"
capture main_b.ts "$N0_http_ts_uri" 4
wait $A $B $C $D 2>/dev/null

check_stream "main TS" "$CAP/main_a.ts" h264 1280 720 "$FPS0" 2.5 from-key
check_stream "main TS, joining client" "$CAP/main_b.ts" h264 1280 720 "$FPS0" 1.5 from-key
check_stream "sub TS" "$CAP/sub.ts" h264 640 360 "$FPS1" 2.5 from-key
if [ "$N0_http_flv_enable" = 1 ]; then
    check_stream "main FLV" "$CAP/main.flv" h264 1280 720 "$FPS0" 2
else
    echo "SKIP: FLV (http_flv_enable is 0)"
fi
if [ "$N0_http_fmp4_enable" = 1 ]; then
    check_stream "main fMP4" "$CAP/main.mp4" h264 1280 720 "$FPS0" 2
else
    echo "SKIP: fMP4 (http_fmp4_enable is 0)"
fi
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
