#!/bin/bash
# H.265 in FLV with real peers inside the appliance: the factory H.265 main
# stream is pushed by RTMP to node-media-server 4 (an Enhanced RTMP server,
# installed from npm on first use into a cache outside the repository) and
# served on /0.flv. The HEVC that the server relays over HTTP-FLV and the
# HEVC of /0.flv, unpacked from their Enhanced FLV tags into Annex B (the
# FFmpeg here reads no Enhanced FLV), decode in ffmpeg without errors, each
# starting at a key frame after its sequence start.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

NMS_NPM_DIR=${NMS_NPM_DIR:-/var/cache/encoderd-npm-nms}
NMS=$NMS_NPM_DIR/node_modules/node-media-server
# nms_installed: true when node can run the server (installs it first).
nms_installed() { npm_cached "$NMS_NPM_DIR" node-media-server@4 node-media-server/bin/app.js; }
if ! check "node-media-server 4 is installed" nms_installed; then finish; fi

if ! sbx_start -- "$ENCODERD" -w 0; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
check "the web server answers" wait_until 60 http_answers

# The server on the appliance's loopback: RTMP 1935 (where the RTMP output
# pushes), HTTP-FLV 8000; its data under /sandbox/out/nms (at most 150 s).
mkdir -p "$SBX_OUT/shared/nms"
cat > "$SBX_OUT/shared/nms/config.json" <<'CONF'
{
    "bind": "127.0.0.1",
    "store": { "path": "/sandbox/out/nms/data", "maxHistory": 100 },
    "auth": { "play": false, "publish": false, "secret": "" },
    "rtmp": { "port": 1935 },
    "http": { "port": 8000 },
    "webadmin": { "enable": false },
    "record": { "auto": false, "path": "/sandbox/out/nms/record" }
}
CONF
sbx sh -c "cd /sandbox/out/nms && echo \$\$ > pid && exec timeout 150 node $NMS/bin/app.js -c /sandbox/out/nms/config.json --no-admin" \
    > "$WORK/nms.log" 2>&1 &
NMS_JOB=$!
listens() { sbx sh -c "netstat -ltn 2> /dev/null | grep -q '127.0.0.1:$1 '"; }
check "node-media-server listens for RTMP on 127.0.0.1:1935" wait_until 20 listens 1935
check "node-media-server listens for HTTP on 127.0.0.1:8000" wait_until 20 listens 8000

# The factory codec of the main stream, small pictures and short GOPs.
reply=$(api "/set_output?$LOGIN&output=0&venc_codec=265&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&venc_gop=10&rtmp_publish_enable=1&rtmp_publish_uri=rtmp://127.0.0.1:1935/live/0&http_flv_enable=1")
check "stream 0: H.265 640 x 360, RTMP push to the server and /0.flv (\"$reply\")" test "$reply" = succeed
check "the pass runs H.265 at 640 x 360" wait_until 60 grep -q "^run 0 640 x 360 @ " "$CONSOLE"
check "after 25 s the RTMP server is probed (\"push:127.0.0.1,1935\")" \
    wait_until 60 grep -qx "push:127.0.0.1,1935" "$CONSOLE"

cp "$SRC/tests/sandbox/eflv_unpack.py" "$SBX_OUT/shared/eflv_unpack.py"
# unpacked NAME URL: 6 s of an HTTP-FLV stream into $CAP/NAME.flv, unpacked
# into NAME.hevc; the unpacker's report in NAME.txt.
unpacked() {
    sbx curl -s --max-time 6 -o "$CAP_IN/$1.flv" "$2"
    sbx /usr/bin/python3 /sandbox/out/eflv_unpack.py "$CAP_IN/$1.flv" "$CAP_IN/$1.hevc" > "$CAP/$1.txt" 2>&1 &&
        grep -q "frames [1-9]" "$CAP/$1.txt"
}
report() { sed -n "s/.* $2 \([^ ]*\).*/\1/p" "$CAP/$1.txt"; }
decodes_hevc() {
    local err
    err=$(ffmpeg -nostdin -v error -f hevc -i "$CAP/$1.hevc" -f null - 2>&1)
    [ $? -eq 0 ] && [ -z "$err" ] || { echo "  $(echo "$err" | head -3)"; return 1; }
}
decoded_pictures() {
    ffprobe -v error -f hevc -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width \
        -of csv=p=0 "$CAP/$1.hevc" 2> /dev/null | head -n 1
}

for source in "server http://127.0.0.1:8000/live/0.flv" "program http://127.0.0.1:80/0.flv"; do
    set -- $source
    name=$1 url=$2
    if ! check "$name: $url gives Enhanced FLV with H.265 frames" wait_until 60 unpacked "$name" "$url"; then
        cat "$CAP/$name.txt" 2> /dev/null
        continue
    fi
    echo "INFO: $name: $(cat "$CAP/$name.txt")"
    check "$name: one sequence start" test "$(report "$name" sequence_starts)" = 1
    check "$name: the first frame is a key frame" test "$(report "$name" first_frame_key)" = 1
    check "$name: onMetaData names the codec \"hvc1\" (1752589105)" test "$(report "$name" codecid)" = 1752589105
    check "$name: the HEVC decodes without errors" decodes_hevc "$name"
    got=$(decoded_pictures "$name")
    check "$name: 640 wide, more than 50 pictures (got $got)" sh -c "[ '${got%%,*}' = 640 ] && [ '${got#*,}' -gt 50 ]"
done

check_not "no FLV output refused the codec" grep -q "not compatible with flv" "$CONSOLE"
check_not "no FLV or RTMP write failed" grep -qE "write_video id\(0\), type\((2|3)\)" "$CONSOLE"
check "encoderd still runs" sbx_running

sbx sh -c 'kill $(cat /sandbox/out/nms/pid) 2> /dev/null'
wait "$NMS_JOB" 2> /dev/null
sbx_stop
check "no process of the sandbox left" no_leftovers
finish
