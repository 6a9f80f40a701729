#!/bin/bash
# The SRT, UDP and SAP outputs of the running program against real peers
# inside the appliance: the main stream as paced UDP multicast (ffprobe,
# datagram sizes and rate), announced by SAP every 5 s, served by its SRT
# listener with a pass phrase to srt-live-transmit and ffprobe at once; the
# sub stream pushed by the SRT caller to srt-live-transmit with a stream id
# that the handshake carries and the console masks; idle threads do not spin.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
. "$(dirname "$(readlink -f "$0")")/peers_lib.sh"
require_root

# Not the factory group: an address of the test's own.
GROUP=239.255.42.1 GPORT=5500 KEY=thirteen-char
if ! sbx_start_with_settings "rtp_multicast:0 ts_once:7 sap_enable:1" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
check "the web server answers" wait_until 60 http_answers

# The SRT caller's server and a capture of its handshake.
sbx timeout 90 srt-live-transmit -q "srt://:9100?mode=listener" file://con > "$CAP/caller.ts" 2> "$WORK/slt_caller.log" &
SLT_CALLER=$!
sbx timeout 60 tshark -q -i lo -f "udp port 9100" -c 30 -w /sandbox/out/cap/hs.pcap > "$WORK/tshark.log" 2>&1 &

SMALL="venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&venc_gop=15&venc_bitrate=1000"
# A constant 1.5 Mbit/s mux rate: the sender paces at that rate while the
# key pictures come in bursts.
reply=$(api "/set_output?$LOGIN&output=0&$SMALL&ts_muxrate=1500&multicast_enable=1&multicast_ip=$GROUP&multicast_port=$GPORT&sap_name=Main%20road&srt_enable=1&srt_port=9000&srt_key_enable=1&srt_key=$KEY&restart=0")
check "stream 0: UDP multicast, SAP, SRT listener with a key (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&$SMALL&srt_publish_enable=1&srt_publish_uri=srt://127.0.0.1:9100%3Fstreamid%3Dlive/secret1")
check "stream 1: SRT caller with a stream id (\"$reply\")" test "$reply" = succeed
check "the pass sends UDP (\"flow_kbps:\")" wait_until 30 grep -q "^flow_kbps:[1-9]" "$CONSOLE"
FLOW=$(grep "^flow_kbps:" "$CONSOLE" | tail -n 1 | cut -d: -f2)
check "the SRT listener is ready" wait_until 30 grep -qx "srt_server is ready at port: 9000" "$CONSOLE"

# UDP: every datagram is ts_once x 188 bytes; no 20 or 300 consecutive
# datagrams go faster than the flow rate plus 15 % (the pacer's own
# rounding is a few percent; the kernel stamps each datagram's arrival, so
# a reader that runs late on a busy machine adds nothing).
udp_listen $GROUP $GPORT 20 700 udp.txt
check "UDP: the group receives" wait_until 25 test -s "$SBX_OUT/shared/udp.txt"
n=$(grep -c . "$SBX_OUT/shared/udp.txt")
check "UDP: 700 datagrams in 20 s (got $n)" test "$n" -ge 700
check "UDP: every datagram is 1316 bytes" test "$(awk '$2 != 1316' "$SBX_OUT/shared/udp.txt" | wc -l)" = 0
rates=$(awk -v f="$FLOW" '{ t[NR] = $1 } END {
    for (i = 21; i <= NR; i++) { r = 20 * 1316 * 8 / (t[i] - t[i - 20]) * 1000; if (r > w20) w20 = r }
    for (i = 301; i <= NR; i++) { r = 300 * 1316 * 8 / (t[i] - t[i - 300]) * 1000; if (r > w300) w300 = r }
    printf "%.0f %.0f", w20, w300 }' "$SBX_OUT/shared/udp.txt")
read -r w20 w300 <<< "$rates"
echo "INFO: flow $FLOW kbit/s; fastest 20 datagrams $w20 kbit/s, fastest 300 $w300 kbit/s"
check "UDP: paced within the flow rate + 15 %" awk -v f="$FLOW" -v a="$w20" -v b="$w300" 'BEGIN { exit !(a <= f * 1.15 && b <= f * 1.15) }'
udp_codecs() {
    sbx timeout 20 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "udp://$GROUP:$GPORT" 2> /dev/null |
        grep . | sort -u | tr '\n' ' '
}
codecs=$(udp_codecs)
check "UDP: ffprobe finds H.264 and AAC (got \"$codecs\")" test "$codecs" = "aac h264 "

# SAP: one announcement of the one multicast stream every 5 s.
udp_listen 224.2.127.254 9875 12 10 sap.txt
sleep 12.5
sap_n=$(grep -c . "$SBX_OUT/shared/sap.txt")
check "SAP: 2 or 3 announcements in 12 s (got $sap_n)" test "$sap_n" -ge 2 -a "$sap_n" -le 3
check "SAP: every announcement the same" test "$(cut -d' ' -f3 "$SBX_OUT/shared/sap.txt" | sort -u | wc -l)" = 1
gap=$(awk 'NR == 2 { print int(($1 - t) / 100000) } { t = $1 }' "$SBX_OUT/shared/sap.txt")
check "SAP: 5 s apart (got ${gap}00 ms)" test "${gap:-0}" -ge 45 -a "${gap:-0}" -le 55
# The origin is the address the settings give eth0.
IP=$(sbx sed -n 's/^ip://p' /duv/duv.ini | tr -d '\r')
ORIGIN=$(printf '%02x' $(echo "$IP" | tr . ' '))
head -n 1 "$SBX_OUT/shared/sap.txt" | cut -d' ' -f3 | xxd -r -p > "$WORK/sap.bin"
hdr=$(xxd -p -l 8 "$WORK/sap.bin")
check "SAP: flags 0x20, no authentication, origin $IP (got $hdr)" test "${hdr:0:4}${hdr:8:8}" = "2000$ORIGIN"
check "SAP: payload type application/sdp" test "$(head -c 24 "$WORK/sap.bin" | tail -c 16 | tr '\0' '|')" = "application/sdp|"
tail -c +25 "$WORK/sap.bin" | tr -d '\r' > "$WORK/sap.sdp"
for line in "v=0" "s=Main road" "c=IN IP4 $GROUP/255" "t=0 0" "a=tool:Encoder 1.07" "a=cat:$(echo "$IP" | tr . _)" "m=video $GPORT udp mpeg"; do
    check "SAP: \"$line\"" grep -qx "$line" "$WORK/sap.sdp"
done

# SRT listener: two srt-live-transmit clients and ffprobe at once, with the
# pass phrase; a wrong one gets nothing; a client killed mid-stream is
# dropped while the others go on.
SRT_URL="srt://127.0.0.1:9000?passphrase=$KEY"
sbx timeout 40 srt-live-transmit -q "$SRT_URL" file://con > "$CAP/l1.ts" 2> /dev/null &
L1=$!
sbx timeout 40 srt-live-transmit -q "$SRT_URL" file://con > "$CAP/l2.ts" 2> /dev/null &
sbx timeout 10 srt-live-transmit -q "srt://127.0.0.1:9000?passphrase=wrong-phrase-1" file://con > "$CAP/wrong.ts" 2> /dev/null &
probe=$(sbx timeout 25 ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "srt://127.0.0.1:9000?mode=caller&passphrase=$KEY" 2> /dev/null | grep . | sort -u | tr '\n' ' ')
check "SRT listener: ffprobe finds H.264 and AAC (got \"$probe\")" test "$probe" = "aac h264 "
check "SRT listener: two clients connected" wait_until 20 sh -c "[ \$(grep -c '^new connection: 127.0.0.1:' '$CONSOLE') -ge 3 ]"
kill "$L1" 2> /dev/null
sleep 3
size_before=$(stat -c %s "$CAP/l2.ts")
sleep 3
check "SRT listener: the other client goes on after one was killed" test "$(stat -c %s "$CAP/l2.ts")" -gt "$size_before"
check "SRT listener: the killed client had received the stream" test -s "$CAP/l1.ts"
sleep 1
check "SRT listener: a client's capture decodes" decodes "$CAP/l2.ts" from-key
check_not "SRT listener: a wrong pass phrase receives nothing" test -s "$CAP/wrong.ts"

# SRT caller: the pushed stream decodes; the console masks the stream id
# that the handshake carries.
check "SRT caller: console \"srt begin push 127.0.0.1:9100,***\"" grep -qx "srt begin push 127.0.0.1:9100,\*\*\*" "$CONSOLE"
check "SRT caller: connected" grep -qx "srt push 127.0.0.1:9100 ok" "$CONSOLE"
# (the web server's own request log line shows the query it was given)
check_not "SRT caller: the stream id is not on the console" sh -c "grep -v '^get:' '$CONSOLE' | grep -q secret1"
check "SRT caller: the server's capture decodes" decodes "$CAP/caller.ts" from-key
check "tshark captured the handshake" wait_until 40 test -s "$SBX_OUT/shared/cap/hs.pcap"
sid=$(tshark -r "$CAP/hs.pcap" -d udp.port==9100,srt -T fields -e srt.hs.sid 2> /dev/null | grep -m1 .)
check "SRT caller: the handshake carries the stream id (got \"$sid\")" test "$sid" = "live/secret1"

# Idle or waiting threads use almost no CPU (a spinning one would take
# about 500 ticks in 5 s): the paced sender, the "srt" thread with its
# server gone (connect attempts every 100 ms + 3 s).
kill "$SLT_CALLER" 2> /dev/null
sleep 1
u0=$(thread_ticks udp_sender) s0=$(thread_ticks srt1)
sleep 5
u1=$(thread_ticks udp_sender) s1=$(thread_ticks srt1)
echo "INFO: CPU ticks in 5 s: udp_sender $((u1 - u0)), srt1 $((s1 - s0))"
check "the paced UDP sender does not spin" test $((u1 - u0)) -le 50
check "the srt thread does not spin with its server gone" test $((s1 - s0)) -le 50

# A 6-character key: libsrt refuses it; the listener does not open and a
# client without pass phrase receives nothing. The restart ends the pass
# while the SRT caller's server is gone.
reply=$(api "/set_output?$LOGIN&output=0&srt_key=six456")
check "a 6-character key is stored (\"$reply\")" test "$reply" = succeed
check "the open fails: \"srt pass phrase refused\"" wait_until 30 grep -q "^srt pass phrase refused: " "$CONSOLE"
sbx timeout 8 srt-live-transmit -q "srt://127.0.0.1:9000" file://con > "$CAP/plain.ts" 2> /dev/null
check_not "no stream without pass phrase" test -s "$CAP/plain.ts"
check_not "no push thread left running" grep -q "srt_thread.[01] is running" "$CONSOLE"
check_not "no sender left running" grep -q "udp_sender_thread is running" "$CONSOLE"
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
