#!/bin/bash
# JPEG streams (codec 1002) end to end, read by ordinary clients: with the
# main stream at 640 x 360 and the sub stream at 320 x 240, both JPEG with
# RTSP on, "/N.jpg" is one picture and every part of "/N.mjpg" (boundary
# "mjpeg88888888") another, RTSP "/N" plays as MJPEG over TCP and UDP, each
# at the stream's size, without a decoding error; headless Chromium on this
# machine shows "/0.mjpg" through a forwarded port: the test picture, moving.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

# A free port on this machine for the forwarded web server.
HOST_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if ! sbx_start --forward "tcp:$HOST_PORT:80" -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init

check "the web server answers" wait_until 60 http_answers
reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&venc_codec=1002&rtsp_enable=1&venc_width_height_same_as_input=0&venc_width=320&venc_height=240&restart=0")
check "sub stream: JPEG 320 x 240 with RTSP (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=0&venc_codec=1002&rtsp_enable=1&venc_width_height_same_as_input=0&venc_width=640&venc_height=360")
check "main stream: JPEG 640 x 360 with RTSP (\"$reply\")" test "$reply" = succeed
check "the next pass captures the main stream at 640 x 360" wait_until 60 grep -q "^run 0 640 x 360 @ " "$CONSOLE"
check "the next pass captures the sub stream at 320 x 240" wait_until 60 grep -q "^run 1 320 x 240 @ " "$CONSOLE"

# probe FILE [format]: "codec width height" of its first video stream.
probe() {
    ffprobe -v error ${2:+-f "$2"} -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 \
        "$1" 2>/dev/null | head -n 1 | tr , ' '
}
# clean_decode FILE [format]: decodes without a single message.
clean_decode() {
    local err
    err=$(ffmpeg -nostdin -v error ${2:+-f "$2"} -i "$1" -f null - 2>&1)
    [ -z "$err" ] || { echo "  $(echo "$err" | head -3)"; return 1; }
}
# A picture once the pass has produced one (before that the reply has no body).
has_picture() {
    sbx curl -s --max-time 5 -o "$CAP_IN/$1.jpg" "http://127.0.0.1:80$2"
    [ -s "$CAP/$1.jpg" ]
}

for row in "0 640 360" "1 320 240"; do
    read -r s w h <<< "$row"
    jpg=$(setting "$s" http_jpg_uri) mjpg=$(setting "$s" http_mjpg_uri) rtsp=$(setting "$s" rtsp_uri)
    check "stream $s: a picture on $jpg" wait_until 30 has_picture "s$s" "$jpg"
    sbx curl -s --max-time 5 -D "$CAP_IN/s$s.head" -o "$CAP_IN/s$s.jpg" "http://127.0.0.1:80$jpg"
    len=$(sed -n 's/^Content-Length: \([0-9]*\)\r$/\1/p' "$CAP/s$s.head")
    check "stream $s: $jpg is image/jpeg of Content-Length $len bytes" \
        sh -c "grep -q '^Content-Type: image/jpeg' '$CAP/s$s.head' && test '$len' = \$(stat -c %s '$CAP/s$s.jpg')"
    got=$(probe "$CAP/s$s.jpg")
    check "stream $s: $jpg is MJPEG $w x $h (got \"$got\")" test "$got" = "mjpeg $w $h"
    check "stream $s: $jpg decodes without errors" clean_decode "$CAP/s$s.jpg"

    # Two seconds of the multipart run, cut into its parts by the boundary.
    sbx curl -s --max-time 2 -D "$CAP_IN/m$s.head" -o "$CAP_IN/m$s.mjpg" "http://127.0.0.1:80$mjpg"
    check "stream $s: $mjpg is multipart with boundary mjpeg88888888" \
        grep -q '^Content-Type: multipart/x-mixed-replace;boundary=mjpeg88888888' "$CAP/m$s.head"
    rm -rf "$WORK/parts$s"; mkdir -p "$WORK/parts$s"
    parts=$(python3 - "$CAP/m$s.mjpg" "$WORK/parts$s" <<'EOF'
import re, sys
data = open(sys.argv[1], "rb").read()
head = re.compile(rb"--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n")
pos, n, bad = 0, 0, 0
while True:
    m = head.match(data, pos)
    if not m:
        break
    end = m.end() + int(m.group(1))
    if end + 2 > len(data):  # the part the time limit cut
        break
    if data[end:end + 2] != b"\r\n":
        bad += 1
        break
    open("%s/%04d.jpg" % (sys.argv[2], n), "wb").write(data[m.end():end])
    n += 1
    pos = end + 2
print(n if not bad and pos > 0 else 0)
EOF
)
    check "stream $s: $mjpg holds whole parts in a row ($parts)" test "${parts:-0}" -ge 10
    bad=0
    for f in "$WORK/parts$s"/*.jpg; do
        [ "$(probe "$f")" = "mjpeg $w $h" ] && clean_decode "$f" > /dev/null || bad=$((bad + 1))
    done
    check "stream $s: every part is MJPEG $w x $h and decodes without errors ($bad not)" test "$bad" = 0

    url="rtsp://127.0.0.1:554$rtsp"
    for t in tcp udp; do
        got=$(sbx timeout 30 ffprobe -v error -rtsp_transport "$t" -select_streams v:0 \
            -show_entries stream=codec_name,width,height -of csv=p=0 "$url" 2>/dev/null | head -n 1 | tr , ' ')
        check "stream $s over RTSP/$t: MJPEG $w x $h (got \"$got\")" test "$got" = "mjpeg $w $h"
        err=$(sbx timeout 40 ffmpeg -nostdin -v error -rtsp_transport "$t" -i "$url" -map 0:v:0 -frames:v 60 \
            -fps_mode passthrough -enc_time_base:v 1:90000 -f null - 2>&1)
        rc=$?
        check "stream $s over RTSP/$t: 60 pictures decode without errors (exit $rc${err:+: $(echo "$err" | head -2)})" \
            test "$rc" = 0 -a -z "$err"
    done
done

# Headless Chromium on this machine shows the main stream's MJPEG: two
# screenshots a second apart are not blank and differ (the test picture's
# box and counter move with every picture).
CHROMIUM=$(command -v chromium || true)
if [ -n "$CHROMIUM" ]; then
    shot() {
        local dir=$WORK/chromium-$1
        rm -rf "$dir"; mkdir -p "$dir"
        # --timeout takes the screenshot that long after the start: the
        # stream never ends loading.
        timeout 60 "$CHROMIUM" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
            --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$dir" \
            --window-size=640,360 --timeout=4000 --screenshot="$WORK/shot$1.png" \
            "http://127.0.0.1:$HOST_PORT$(setting 0 http_mjpg_uri)" > "$WORK/chromium$1.log" 2>&1
        [ -s "$WORK/shot$1.png" ]
    }
    check "Chromium takes a screenshot of the MJPEG stream" shot 1
    check "Chromium takes a second screenshot" shot 2
    # colours FILE: distinct colours of the screenshot (a blank page has one).
    colours() {
        ffmpeg -nostdin -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
d = sys.stdin.buffer.read()
print(len({d[i:i + 3] for i in range(0, len(d), 3)}))'
    }
    c1=$(colours "$WORK/shot1.png")
    check "the screenshot shows a picture ($c1 colours)" test "${c1:-0}" -ge 8
    check "the two screenshots differ (the picture moves)" \
        sh -c "test -s '$WORK/shot1.png' -a -s '$WORK/shot2.png' && ! cmp -s '$WORK/shot1.png' '$WORK/shot2.png'"
else
    fail "headless Chromium (Debian's chromium package) is installed"
fi

check "encoderd still runs" sbx_running
sbx_stop
check "no process of the sandbox left" no_leftovers
finish
