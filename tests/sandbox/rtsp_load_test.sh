#!/bin/bash
# The main stream played over RTSP while the machine is busy: with the busy
# picture and eight busy loops inside the appliance (the load at which
# pictures used to share a slot on sixteen cores; declared in the test's
# processors), an ordinary player (ffmpeg decoding onto the stream's 30 frame
# slots a second) plays 20 s of /0 without "non monotonically increasing
# dts", and every step between two pictures is a whole number of frame
# periods: pictures carry their capture slots, however late the board drew
# them or the encoder gave them back.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

if ! sbx_start --env "ENCODERD_SIM_INPUT=picture busy" -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
check "the web server answers" wait_until 60 http_answers
check "the RTSP server listens (\"rtsp:554\")" wait_until 60 grep -qx "rtsp:554" "$CONSOLE"

# Small H.264 streams keep the player's decoding cheap and the program's own
# work small, so the load is the test's own.
reply=$(api "/set_output?$LOGIN&output=0&rtsp_enable=1&restart=0")
check "main stream: RTSP on (\"$reply\")" test "$reply" = succeed
check "both streams small, H.264" small_streams 96 96
URI0=$(setting 0 rtsp_uri)
URL="rtsp://127.0.0.1:554$URI0"
stream_up() {
    sbx timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 "$URL" 2>/dev/null |
        grep -qx h264
}
check "the main stream's RTSP session has video" wait_until 60 stream_up

# The load: busy loops that end by themselves after 60 s (and with the
# sandbox).
LOOPS=8
sbx_busy_loops "$LOOPS" 60
echo "INFO: $LOOPS busy loops; load $(cut -d' ' -f1-3 /proc/loadavg)"

# 20 s of the stream: decoded onto 30 slots a second, and copied as it came
# (90 kHz timestamps) for the steps.
sbx timeout 60 ffmpeg -nostdin -rtsp_transport tcp -i "$URL" -map 0:v:0 -t 20 -f null - \
    -map 0:v:0 -c copy -t 20 -f mpegts "$CAP_IN/load.ts" > "$WORK/player.log" 2>&1
echo "INFO: load after playing $(cut -d' ' -f1-3 /proc/loadavg)"
n=$(grep -c "non monotonically increasing dts" "$WORK/player.log")
check "the player saw no \"non monotonically increasing dts\" ($n)" test "$n" = 0
[ "$n" = 0 ] || grep -m 3 "non monotonically" "$WORK/player.log"

# Steps of whole frame periods, 1..3 of them (a slot the capture dropped
# under the load shows as two): within 0.2 ms of one (90 kHz ticks and the
# rounding to them are 0.01 ms; the media clock's mapping moves by 1 µs per
# audio block at most).
steps_on_slots() {
    video_packets "$CAP/load.ts" | awk -F, '
        { t = ($2 == "N/A") ? $1 : $2; if (n++) { d = (t - last) * 30; k = int(d + 0.5)
              if (k < 1 || k > 3 || d - k > 0.006 || k - d > 0.006) { bad++; if (bad <= 5) print "  step " t - last " s" } }
          last = t }
        END { printf "  %d pictures, %d steps off the slots\n", n, bad; exit (n >= 150 && !bad) ? 0 : 1 }'
}
check "at least 150 pictures (5 s), each step whole frame periods" steps_on_slots
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
