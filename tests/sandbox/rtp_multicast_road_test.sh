#!/bin/bash
# The other deliveries of the UDP sender, each with the program started on
# its system setting: rtp_multicast 1 (transport stream in RTP) read by
# ffprobe from the group and through its SAP announcement; rtp_multicast 3
# (private frame chunks) reassembled by a receiver into whole frames.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
. "$(dirname "$(readlink -f "$0")")/peers_lib.sh"
require_root

GROUP=239.255.42.2 GPORT=5600
SMALL="venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&venc_gop=15&venc_bitrate=1000"
# run_with MODE: the program on rtp_multicast MODE, stream 0 to the group.
run_with() {
    if ! sbx_start_with_settings "rtp_multicast:$1 sap_enable:1" -w 0; then fail "sandbox starts ($1)"; return 1; fi
    CONSOLE=$SBX_OUT/shared/console.log
    media_init
    check "rtp_multicast $1: the web server answers" wait_until 60 http_answers
    reply=$(api "/set_output?$LOGIN&output=0&$SMALL&multicast_enable=1&multicast_ip=$GROUP&multicast_port=$GPORT")
    check "rtp_multicast $1: stream 0 to $GROUP:$GPORT (\"$reply\")" test "$reply" = succeed
    check "rtp_multicast $1: the sender runs" wait_until 30 grep -q '^flow_kbps:' "$CONSOLE"
}
# A probe that starts between two tables of the transport stream, on a busy
# machine, can run out of its default 5 s before it has seen the video's
# (the audio's come first); 15 s leaves room for that.
codecs_of() {
    sbx timeout 40 ffprobe -v error -analyzeduration 15M -show_entries stream=codec_name -of csv=p=0 "$@" 2> /dev/null |
        grep . | sort -u | tr '\n' ' '
}

if run_with 1; then
    got=$(codecs_of "rtp://$GROUP:$GPORT")
    check "RTP: ffprobe reads H.264 and AAC from the group (got \"$got\")" test "$got" = "aac h264 "
    got=$(codecs_of "sap://224.2.127.254")
    check "SAP: ffprobe opens the announced RTP stream (got \"$got\")" test "$got" = "aac h264 "
    sbx_stop
fi

if run_with 3; then
    cat > "$SBX_OUT/shared/chunks.py" <<'PY'
import socket, struct, sys, time
group, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((group, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton("0.0.0.0"))
s.settimeout(0.2)
frames = {}     # type -> complete frames
broken = 0
video = open("/sandbox/out/cap/private.h264", "wb")
current = None  # (type, timestamp, count, next index, bytes)
end = time.monotonic() + 8
while time.monotonic() < end:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    size, version, ftype, channel, flags, ts = struct.unpack_from("<IBBBBQ", d, 0)
    count, index = struct.unpack_from("<II", d, 16)
    if size != len(d) or version != 1:
        broken += 1
        continue
    if index == 1:
        if current is not None:
            broken += 1  # an earlier frame never completed
        current = [ftype, ts, count, 1, b""]
    if current is None or (ftype, ts, count) != tuple(current[:3]) or index != current[3]:
        if current is not None or index != 1:
            broken += 1
        current = None
        continue
    current[4] += d[24:]
    current[3] += 1
    if index == count:
        frames[ftype] = frames.get(ftype, 0) + 1
        if ftype == 100:
            video.write(current[4])
        current = None
print(" ".join("%d:%d" % kv for kv in sorted(frames.items())), "broken:%d" % broken)
PY
    result=$(sbx timeout 20 /usr/bin/python3 /sandbox/out/chunks.py "$GROUP" "$GPORT")
    echo "INFO: private frames by type: $result"
    video=$(echo "$result" | tr ' ' '\n' | sed -n 's/^100://p')
    audio=$(echo "$result" | tr ' ' '\n' | grep -E '^11[0-5]:' | cut -d: -f2)
    check "private chunks: whole H.264 frames in 8 s (got ${video:-0})" test "${video:-0}" -ge 100
    check "private chunks: whole audio frames (got ${audio:-0})" test "${audio:-0}" -ge 100
    check "private chunks: none broken or out of order" grep -q "broken:0$" <<< "$result"
    check "private chunks: the video frames are H.264 NAL units" \
        test "$(head -c 4 "$CAP/private.h264" | xxd -p)" = 00000001
    check "encoderd still runs" sbx_running
    sbx_stop
fi
check "no process of the sandbox left" no_leftovers
finish
