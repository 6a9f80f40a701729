#!/bin/bash
# The audio road of the running program, as its viewers get it. The
# simulated HDMI source plays 700 Hz with a 2000 Hz beep in the first 100 ms
# of every media second, and the test picture's bottom band flashes white on
# the first picture of every second. Both streams run at once (two codecs a
# pass), chosen through "/set_output":
# - each of AAC modes 0, 1 and 3, MP3, MP2, AC3 and Opus on /<n>.ts: codec,
#   rate and channels; the audio copied out decodes without an error; it
#   holds the 700 Hz tone; packets one frame apart (none lost or doubled);
#   the beep's onset against the flash (lip sync: within 45 ms, no drift)
#   over AUDIO_AV_SECONDS seconds (6 by default; 60 for the minute-long
#   measurement);
# - G.711 through RTSP (PCMA and PCMU, at 8000 Hz and at the stream's rate)
#   and in the private stream (type 110, rate byte 8);
# - HDMI audio at 44100 Hz keeps the tone at 700 Hz, and "digital_vol"
#   raises the decoded level;
# - no encoder send or receive error line on the console.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root
AV_SECONDS=${AUDIO_AV_SECONDS:-6}
CHECK=$SRC/tests/sandbox/audio_check.py

if ! sbx_start -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
check "the web server answers" wait_until 60 http_answers
check "a pass captures the main stream" wait_until 60 grep -q "^run 0 " "$CONSOLE"

# Codec table: selector bit-rate name rate channels samples-per-packet.
codec_row() {
    case $1 in
        0) echo "128000 aac 48000 2 1024" ;;
        1) echo "48000 aac 24000 2 1024" ;;
        2) echo "32000 aac 24000 1 1024" ;;
        4) echo "128000 mp3 48000 2 1152" ;;
        6) echo "192000 mp2 48000 2 1152" ;;
        7) echo "192000 ac3 48000 2 1536" ;;
        10) echo "96000 opus 48000 2 960" ;;
    esac
}

runs() { grep -c "^run 0 " "$CONSOLE"; }
# one_pass LABEL "S0 settings" "S1 settings": both streams small H.264 with
# TS and RTSP on, then the given settings; waits for the new pass.
one_pass() {
    local label=$1 before reply
    before=$(runs)
    reply=$(api "/set_output?$LOGIN&output=0&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&http_ts_enable=1&rtsp_enable=1&$2&restart=0")
    check "$label: stream 0 settings taken (\"$reply\")" test "$reply" = succeed
    reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&http_ts_enable=1&rtsp_enable=1&$3")
    check "$label: stream 1 settings taken (\"$reply\")" test "$reply" = succeed
    check "$label: a new pass runs" wait_until 60 sh -c "[ \$(grep -c '^run 0 ' '$CONSOLE') -gt $before ]"
    have_ts() { capture probe.ts "$(setting 1 http_ts_uri)" 1; [ -s "$CAP/probe.ts" ]; }
    check "$label: the streams flow" wait_until 60 have_ts
}

# check_codec FILE SELECTOR LABEL: everything asked of one codec on a TS.
AVSYNC=""
check_codec() {
    local f=$1 sel=$2 label=$3 bit name rate ch samples got n out
    read -r bit name rate ch samples <<< "$(codec_row "$sel")"
    if [ ! -s "$f" ]; then fail "$label: received data"; return; fi
    got=$("$CHECK" probe "$f")
    check "$label: $name, $rate Hz, $ch channel(s) (got $got)" test "$got" = "$name,$rate,$ch"
    n=$(audio_packet_count "$f")
    # The last packet may be cut short by the end of the capture.
    ffmpeg -nostdin -v quiet -y -i "$f" -map 0:a:0 -c copy -frames:a $((n - 1)) "$f.audio.mka"
    out=$(ffmpeg -nostdin -v error -i "$f.audio.mka" -f null - 2>&1)
    check "$label: the audio copied out decodes without errors${out:+ ($out)}" test -z "$out" -a -s "$f.audio.mka"
    check "$label: the 700 Hz tone" "$CHECK" tone "$f.audio.mka" 700
    check "$label: packets one frame apart" "$CHECK" steps "$f" "$samples"
    out=$("$CHECK" avsync "$f" 45)
    local rc=$?
    echo "$out" | grep -v '^AVSYNC'
    if [ $rc -eq 0 ]; then pass "$label: audio and video in sync"; else fail "$label: audio and video in sync"; fi
    AVSYNC="$AVSYNC
  $name (aenc_codec $sel): $(echo "$out" | sed -n 's/^AVSYNC //p')"
}

codec_settings() {
    local bit
    read -r bit _ <<< "$(codec_row "$1")"
    echo "aenc_codec=$1&aenc_bitrate=$bit&aenc_samplerate=48000&digital_vol=0&denoise_enable=0&agc_enable=0"
}
g711_settings() { echo "rtsp_g711=1&rtsp_g711_8k=$1&rtsp_g711_mu=$2&pte_g711=1"; }

# G.711 through RTSP: rtsp_g711_capture OUTPUT (in the background), then
# rtsp_g711_check OUTPUT CODEC RATE.
rtsp_g711_capture() {
    sbx timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:554$(setting "$1" rtsp_uri)" \
        -map 0:a:0 -c copy -t 3 -y "$CAP_IN/g711_$1.mka" > "$WORK/g711_$1.err" 2>&1
}
rtsp_g711_check() {
    local out got
    got=$("$CHECK" probe "$CAP/g711_$1.mka")
    check "RTSP stream $1: $2 at $3 Hz (got $got)" test "$got" = "$2,$3,1"
    out=$(ffmpeg -nostdin -v error -i "$CAP/g711_$1.mka" -f null - 2>&1)
    check "RTSP stream $1: the G.711 audio decodes without errors${out:+ ($out)}" test -z "$out"
    check "RTSP stream $1: the 700 Hz tone" "$CHECK" tone "$CAP/g711_$1.mka" 700
}

# capture_all NAME [g711]: both transport streams for AV_SECONDS, with the
# RTSP G.711 sessions of both streams at the same time.
capture_all() {
    local u0 u1 pids=()
    u0=$(setting 0 http_ts_uri) u1=$(setting 1 http_ts_uri)
    capture "$1_0.ts" "$u0" "$AV_SECONDS" & pids+=($!)
    capture "$1_1.ts" "$u1" "$AV_SECONDS" & pids+=($!)
    if [ "${2:-}" = g711 ]; then
        rtsp_g711_capture 0 & pids+=($!)
        rtsp_g711_capture 1 & pids+=($!)
    fi
    wait "${pids[@]}"
}

# Pass A: AAC mode 0 and MP3; G.711 at 8000 Hz, A-law on stream 0, mu-law on 1.
one_pass "AAC/MP3" "$(codec_settings 0)&$(g711_settings 1 0)" "$(codec_settings 4)&$(g711_settings 1 1)"
private_g711() {
    sbx python3 - "$(setting 0 http_private_uri)" > "$WORK/private.txt" <<'PY'
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", 80), timeout=5)
s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % sys.argv[1]).encode())
data, end = b"", time.time() + 3
while time.time() < end:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        break
    if not chunk:
        break
    data += chunk
head, _, body = data.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), "|", b"Content-Length: 0" in head)
kinds = {}
while len(body) >= 16:
    size, version, kind, channel, flags, stamp = struct.unpack("<IBBBBQ", body[:16])
    if size < 16 or size > len(body):
        break
    if kind == 110:
        kinds.setdefault((kind, flags, size - 16), 0)
        kinds[(kind, flags, size - 16)] += 1
    body = body[size:]
for (kind, flags, n), count in sorted(kinds.items()):
    print("type %d rate byte %d %d bytes x %d" % (kind, flags, n, count))
PY
}
private_g711 &
P=$!
capture_all a g711
wait $P
cat "$WORK/private.txt" | sed 's/^/  /'
check "private stream: a 200 with Content-Length: 0" grep -q "^HTTP/1.1 200 .* | True" "$WORK/private.txt"
check "private stream: G.711 packets (type 110, rate byte 8, 160 bytes)" \
    awk '$1 == "type" && $2 == 110 && $5 == 8 && $6 == 160 && $9 >= 50 { ok = 1 } END { exit !ok }' "$WORK/private.txt"
rtsp_g711_check 0 pcm_alaw 8000
rtsp_g711_check 1 pcm_mulaw 8000
check_codec "$CAP/a_0.ts" 0 "AAC mode 0"
check_codec "$CAP/a_1.ts" 4 "MP3"
A0_AMPLITUDE=$("$CHECK" tone "$CAP/a_0.ts.audio.mka" 700 | sed -n 's/^AMPLITUDE //p')

# Pass B: AAC mode 1 and MP2; G.711 at the stream's rate.
one_pass "AAC1/MP2" "$(codec_settings 1)&$(g711_settings 0 0)" "$(codec_settings 6)&$(g711_settings 0 1)"
capture_all b g711
rtsp_g711_check 0 pcm_alaw 48000
rtsp_g711_check 1 pcm_mulaw 48000
check_codec "$CAP/b_0.ts" 1 "AAC mode 1"
check_codec "$CAP/b_1.ts" 6 "MP2"

# Pass C: AAC mode 3 and AC3 (each with its companion AAC).
one_pass "AAC3/AC3" "$(codec_settings 2)" "$(codec_settings 7)"
capture_all c
check_codec "$CAP/c_0.ts" 2 "AAC mode 3"
check_codec "$CAP/c_1.ts" 7 "AC3"

# Pass D: HDMI audio at 44100 Hz; Opus, and AAC with digital_vol.
restarts=$(grep -c "^retart streams" "$CONSOLE")
sbx sh -c 'echo "hdmi plug 1920x1080p30 audio=44100" > /sandbox/state/control'
check "the HDMI monitor takes the new audio rate and restarts" \
    wait_until 20 sh -c "[ \$(grep -c '^retart streams' '$CONSOLE') -gt $restarts ]"
one_pass "44.1 kHz" "$(codec_settings 10)" "$(codec_settings 0 | sed 's/digital_vol=0/digital_vol=20/')"
capture_all d
check_codec "$CAP/d_0.ts" 10 "Opus from 44.1 kHz"
out=$("$CHECK" probe "$CAP/d_1.ts")
check "AAC from 44.1 kHz: aac,48000,2 (got $out)" test "$out" = "aac,48000,2"
ffmpeg -nostdin -v quiet -y -i "$CAP/d_1.ts" -map 0:a:0 -c copy "$CAP/d_1.mka"
out=$("$CHECK" tone "$CAP/d_1.mka" 700)
rc=$?
echo "$out" | grep -v '^AMPLITUDE'
D1_AMPLITUDE=$(echo "$out" | sed -n 's/^AMPLITUDE //p')
check "AAC from 44.1 kHz: the tone stays at 700 Hz" test $rc -eq 0
check "digital_vol 20 raises the decoded tone (${A0_AMPLITUDE:-?} -> ${D1_AMPLITUDE:-?})" \
    awk -v a="${A0_AMPLITUDE:-0}" -v b="${D1_AMPLITUDE:-0}" 'BEGIN { exit !(a > 0 && b > 1.2 * a) }'

errors=$(grep -E "avcodec_send_frame|avcodec_receive_packet|aacenc_encode: error|encoder open failed" "$CONSOLE" | sort | uniq -c)
check "no encoder error line on the console${errors:+: $errors}" test -z "$errors"
check "encoderd still runs" sbx_running
echo "INFO: audio minus video per codec over $AV_SECONDS s (median, lowest, highest, second half minus first, ms):$AVSYNC"

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
