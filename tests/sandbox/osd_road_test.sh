#!/bin/bash
# OSD areas in the encoded pictures of the running program: a text with an
# opaque background, a clock and a logo (read from /duv) on the main stream,
# a text on the sub stream, all set in /duv/duv.ini before the start. The
# pictures of both transport streams are decoded and cropped to the areas:
# the logo shows its colour, the texts differ from the test picture behind
# them and stay still, the clock changes from one second to the next.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

# Logo: 64 x 64, 24-bit bottom-up, one colour (red 200, green 40, blue 40).
SEED_DUV=$WORK/duv
mkdir -p "$SEED_DUV"
python3 - "$SEED_DUV/logo.bmp" <<'PY'
import struct, sys
w = h = 64
row = bytes([40, 40, 200]) * w  # blue, green, red
data = row * h
head = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(head + info + data)
PY
# Area 0: yellow text on navy; area 1: white clock on black; area 2: the
# logo. Sub stream: white text on dark green.
cat > "$SEED_DUV/duv.ini" <<'INI'
g0_s0_osd0_enable:1
g0_s0_osd0_type:0
g0_s0_osd0_x:64
g0_s0_osd0_y:64
g0_s0_osd0_alpha:255
g0_s0_osd0_font_size:36
g0_s0_osd0_color:16776960
g0_s0_osd0_bcolor:128
g0_s0_osd0_txt:OSD TEST
g0_s0_osd1_enable:1
g0_s0_osd1_type:11
g0_s0_osd1_x:64
g0_s0_osd1_y:400
g0_s0_osd1_alpha:255
g0_s0_osd1_font_size:36
g0_s0_osd1_color:16777215
g0_s0_osd1_bcolor:0
g0_s0_osd2_enable:1
g0_s0_osd2_type:2
g0_s0_osd2_x:900
g0_s0_osd2_y:400
g0_s0_osd2_alpha:255
g0_s0_osd2_bmp:logo.bmp
g0_s1_osd0_enable:1
g0_s1_osd0_type:0
g0_s1_osd0_x:32
g0_s1_osd0_y:32
g0_s1_osd0_alpha:255
g0_s1_osd0_font_size:24
g0_s1_osd0_color:16777215
g0_s1_osd0_bcolor:25600
g0_s1_osd0_txt:SUB
INI

if ! sbx_start_program -- -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
check "the web server answers" wait_until 60 http_answers
reply=$(api "/set_output?$LOGIN&output=0&venc_codec=96&venc_width_height_same_as_input=0&venc_width=1280&venc_height=720&restart=0")
check "main stream set to H.264 1280 x 720 (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&http_ts_enable=1")
check "sub stream on at H.264 640 x 360 (\"$reply\")" test "$reply" = succeed
check "a pass captures the main stream at 1280 x 720" wait_until 60 grep -q "^run 0 1280 x 720 @ " "$CONSOLE"
check "the logo is read from /duv" wait_until 20 grep -q "^bmp /duv/logo.bmp:64 x 64" "$CONSOLE"
check "the areas of both streams are built" \
    wait_until 20 sh -c "grep -q '^init_static_logo stream:0 area:2, 64x64' '$CONSOLE' && grep -q '^init_static_txt stream:1 area:0' '$CONSOLE'"
check "the main stream's table: 1280 x 720" wait_until 20 grep -q "^osd0 offset: [0-9]*, 1280 \* 720" "$CONSOLE"
check "no font error" sh -c "! grep -q 'FT_New_Face failed' '$CONSOLE'"

for s in 0 1; do
    api "/get_output?$LOGIN&output=$s" > "$WORK/out$s.xml"
    eval "URI$s=\$(element http_ts_uri < \"$WORK/out$s.xml\")"
    eval "FPS$s=\$(element venc_framerate < \"$WORK/out$s.xml\")"
done
have_ts() { capture probe.ts "$URI0" 2; [ -s "$CAP/probe.ts" ]; }
check "the main transport stream flows" wait_until 60 have_ts
capture main.ts "$URI0" 5 &
A=$!
capture sub.ts "$URI1" 5
wait $A

# crop FILE W H X Y: the luma and chroma means of the region, one line per
# decoded picture ("y u v", BT.709 limited range as coded).
crop() {
    ffmpeg -nostdin -v quiet -i "$1" -map 0:v:0 -fps_mode passthrough -vf "crop=$2:$3:$4:$5,format=yuv444p" -f rawvideo - |
        python3 -c '
import sys
n = int(sys.argv[1]) * int(sys.argv[2])
data = sys.stdin.buffer.read()
for k in range(len(data) // (3 * n)):
    f = data[3 * n * k:3 * n * (k + 1)]
    print(" ".join("%.1f" % (sum(f[i * n:(i + 1) * n]) / n) for i in range(3)))
' "$2" "$3"
}
# Mean absolute luma difference of a region between pictures A and B.
change() {
    ffmpeg -nostdin -v quiet -i "$1" -map 0:v:0 -fps_mode passthrough -vf "crop=$2:$3:$4:$5,format=gray" -f rawvideo - |
        python3 -c '
import sys
n = int(sys.argv[1]) * int(sys.argv[2]); a, b = int(sys.argv[3]), int(sys.argv[4])
d = sys.stdin.buffer.read()
if len(d) < n * (b + 1): print(-1); sys.exit()
x, y = d[n * a:n * (a + 1)], d[n * b:n * (b + 1)]
print("%.2f" % (sum(abs(p - q) for p, q in zip(x, y)) / n))
' "$2" "$3" "$6" "$7"
}
M=$CAP/main.ts S=$CAP/sub.ts
if [ -s "$M" ] && [ -s "$S" ]; then
    # Logo colour: red 200, green 40, blue 40 is Y 77, Cb 109, Cr 200 (BT.709 limited).
    logo=$(crop "$M" 48 48 908 408 | tail -n +3 | head -n 1)
    echo "INFO: logo area Y Cb Cr: $logo (expected 77 109 200)"
    check "the logo's colour is in the picture" \
        python3 -c 'import sys; v = [float(x) for x in sys.argv[1:4]]; sys.exit(0 if all(abs(a - b) <= 6 for a, b in zip(v, (77, 109, 200))) else 1)' $logo
    # Text areas: navy or dark green background with light text, where the
    # test picture has its white and yellow bars (luma 168 to 180).
    text=$(crop "$M" 160 40 64 64 | tail -n +3 | head -n 1)
    sub=$(crop "$S" 40 20 32 32 | tail -n +3 | head -n 1)
    echo "INFO: main text area $text, sub text area $sub"
    check "the main text area differs from the test picture" \
        python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 120 else 1)' $text
    check "the sub text area differs from the test picture" \
        python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 120 else 1)' $sub
    # One second apart: the clock's seconds change, the text stays.
    f0=3 f1=$((3 + FPS0))
    clock=$(change "$M" 540 40 64 404 $f0 $f1)
    still=$(change "$M" 160 40 64 64 $f0 $f1)
    substill=$(change "$S" 40 20 32 32 3 $((3 + FPS1)))
    echo "INFO: luma change over one second: clock $clock, main text $still, sub text $substill"
    check "the clock changes from one second to the next" \
        python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) > 2 else 1)' "$clock"
    check "the main text stays still" python3 -c 'import sys; v = float(sys.argv[1]); sys.exit(0 if 0 <= v < 2 else 1)' "$still"
    check "the sub text stays still" python3 -c 'import sys; v = float(sys.argv[1]); sys.exit(0 if 0 <= v < 2 else 1)' "$substill"
else
    fail "both transport streams received data"
fi
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
