#!/bin/bash
# The status and device-command requests against the running program:
# "/get_status" counts a TS reader and an RTSP player, shows live figures
# moving and the simulated input's size, and is a well-formed document in
# the order its readers expect; "/get_version" is exact; "/debug" answers its table;
# "/reset" restores the factory copy of the settings, removes the logos and
# calls reboot, and the program's next start reads the restored settings.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

# Two runs of the program in one sandbox: the first ends when the test
# kills it by its pid file, then the second starts on the same files.
RUNS="$ENCODERD -w 0 -p 80 & echo \$! > /tmpbox/run1.pid; wait; echo 'second start'; exec $ENCODERD -w 0 -p 80"
if ! sbx_start --ro "$(dirname "$ENCODERD")" -- /bin/sh -c "$RUNS"; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
status() { api "/get_status?$LOGIN"; }

check "the web server answers" wait_until 60 http_answers

code=$(sbx curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:80/get_status")
check "an anonymous \"/get_status\" gets 401 (got $code)" test "$code" = 401
api "/get_version?$LOGIN" > "$WORK/version"
printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<version>\r\n1.07</version>\r\n' > "$WORK/version.want"
check "\"/get_version\" is exact" cmp -s "$WORK/version" "$WORK/version.want"

# A small H.264 main stream with RTSP on keeps the encoder at full rate.
reply=$(api "/set_output?$LOGIN&output=0&rtsp_enable=1&http_ts_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360")
check "main stream set to H.264 640 x 360 with RTSP (\"$reply\")" test "$reply" = succeed
check "the next pass runs the main stream at 640 x 360" wait_until 60 grep -q "^run 0 640 x 360 @ " "$CONSOLE"
TS_URI=$(setting 0 http_ts_uri) RTSP_URI=$(setting 0 rtsp_uri)
# The players join once the pass runs steadily (an RTSP session starts at a
# key picture; a pass restart ends the TS clients of the pass before).
stream_up() {
    sbx timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_type -of csv=p=0 \
        "rtsp://127.0.0.1:554$RTSP_URI" 2>/dev/null | grep -q video
}
check "the main stream's RTSP session has video" wait_until 60 stream_up

sbx curl -s --max-time 40 -o /dev/null "http://127.0.0.1:80$TS_URI" < /dev/null > /dev/null 2>&1 &
TS_PID=$!
sbx timeout 40 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:554$RTSP_URI" -map 0:v:0 \
    -f null - < /dev/null > "$WORK/rtsp_player.log" 2>&1 &
RTSP_PID=$!
clients_counted() {
    local doc
    doc=$(status)
    [ "$(echo "$doc" | element ts0)" -ge 1 ] 2>/dev/null && [ "$(echo "$doc" | element rtsp)" -ge 1 ] 2>/dev/null
}
check "ts0 and rtsp count the two players" wait_until 30 clients_counted
echo "INFO: rtsp player: $(head -n 3 "$WORK/rtsp_player.log" 2>/dev/null)"
status > "$WORK/status1.xml"
# Both counters move within a second or two; 30 s only guards against a hang.
both_moved() {
    status > "$WORK/status2.xml"
    local f a b
    for f in runtime net_packet_sent; do
        a=$(element "$f" < "$WORK/status1.xml") b=$(element "$f" < "$WORK/status2.xml")
        [ -n "$a" ] && [ "$a" != "$b" ] || return 1
    done
}
wait_until 30 both_moved
for f in runtime net_packet_sent; do
    a=$(element "$f" < "$WORK/status1.xml") b=$(element "$f" < "$WORK/status2.xml")
    check "$f moves ($a -> $b)" test -n "$a" -a "$a" != "$b"
done
kbps=$(element enc_kbps < "$WORK/status2.xml") fps=$(element enc_fps < "$WORK/status2.xml")
echo "INFO: stream 0 enc_kbps $kbps enc_fps $fps"
hdmi=$(sed -n '/^<hdmi>/,/^<\/hdmi>/p' "$WORK/status2.xml" | tr -d '\r' | grep -E '^<(width|height)>' | tr -d '\n')
check "the hdmi block shows the simulated input's size ($hdmi)" \
    test "$hdmi" = "<width>1920</width><height>1080</height>"
check "the whole reply is well-formed" xmllint --noout "$WORK/status2.xml"
cat > "$WORK/order.py" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
want = ["version", "runtime", "systime", "buildtime", "cpuinfo", "vga_input", "cpuusage",
        "cpu_junction_temperature_ps1", "cpu_junction_temperature_ps2", "cpu_junction_temperature_pl",
        "memoryfree", "memorytotal", "codec_usage", "disk", "net_status", "net_packet_sent",
        "net_packet_dropped", "lan_dhcp", "g4", "wifi", "vi", "hls_cache", "user"]
got = [c.tag for c in root]
assert root.tag == "status" and got == want, got
vi = root.find("vi")
assert [c.tag for c in vi] == ["hdmi", "sdi", "venc", "venc"], [c.tag for c in vi]
assert [v.get("id") for v in vi.findall("venc")] == ["0", "1"]
streams = root.find("hls_cache").findall("stream")
assert [s.get("id") for s in streams] == ["0", "1"]
for s in streams:
    assert [c.tag for c in s] == ["list_size", "delay_list_size", "cached_size"]
assert [c.tag for c in root.find("user")] == ["ts0", "flv0", "pri0", "web", "rtsp"]
urls = [c.text for v in vi.findall("venc") for c in v if c.tag.endswith("url0")]
assert all(":80/" not in u and ":554/" not in u for u in urls), urls
PY
check "ElementTree confirms the order" python3 "$WORK/order.py" "$WORK/status2.xml"
for s in 0 1; do
    hls=$(setting "$s" http_hls_enable)
    lists=$(sed -n "/^<stream id='$s'>/,/^<\/stream>/p" "$WORK/status2.xml" | tr -d '\r\n')
    if [ "$hls" = 0 ]; then
        check "stream $s with HLS off lists 0 segments" test \
            "$lists" = "<stream id='$s'><list_size>0</list_size><delay_list_size>0</delay_list_size><cached_size>0</cached_size></stream>"
    else
        check "stream $s is listed in the HLS cache" test -n "$lists"
    fi
done
kill "$TS_PID" "$RTSP_PID" 2>/dev/null
wait "$TS_PID" "$RTSP_PID" 2>/dev/null

# Publish URLs carry stream keys: no cross-origin read of the document, and
# the device commands refuse a foreign page.
sbx curl -s -D - -o /dev/null --max-time 10 "http://127.0.0.1:80/get_status?$LOGIN" > "$WORK/headers"
check "\"/get_status\" allows no other origin" sh -c "! grep -qi '^Access-Control-Allow-Origin' '$WORK/headers'"
for p in "/reboot?$LOGIN" "/reset?$LOGIN" "/debug?$LOGIN&cmd=dmesg"; do
    code=$(sbx curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H 'Origin: http://evil.example' \
        "http://127.0.0.1:80$p")
    check "\"${p%%\?*}\" from another site gets 403 (got $code)" test "$code" = 403
done
check "the reboot stub was not called" sh -c "! grep -q '^reboot' '$STUBS'"

# "/debug".
body=$(api "/debug?$LOGIN&cmd=cat&file=/proc/version")
check "\"/debug\" cat of /proc/version" sh -c "echo '$body' | grep -q Linux"
sbx mkfifo /tmpbox/debug.fifo
start=$SECONDS
body=$(api "/debug?$LOGIN&cmd=cat&file=/tmpbox/debug.fifo")
check "cat of a FIFO answers at once and empty" test -z "$body" -a $((SECONDS - start)) -lt 10
check "cat of /dev/zero is empty" test -z "$(api "/debug?$LOGIN&cmd=cat&file=/dev/zero")"
check "cat of a missing file is empty" test -z "$(api "/debug?$LOGIN&cmd=cat&file=/tmpbox/none")"
check "\"ping -f\" is refused" test -z "$(api "/debug?$LOGIN&cmd=ping%20-f")"
api "/debug?$LOGIN&cmd=lsusb" > /dev/null
check "lsusb runs the stub" grep -q '^lsusb' "$STUBS"
ctype=$(sbx curl -s -o /dev/null -w '%{content_type}' --max-time 10 "http://127.0.0.1:80/debug?$LOGIN&cmd=none")
check "\"/debug\" content type is text/txt (got $ctype)" test "$ctype" = text/txt
check "the program still serves" http_answers

# "/reset" with a factory copy that names its own address.
sbx sh -c "sed 's/^ip:.*/ip:192.168.77.7/' /duv/duv.ini > /tmpbox/duv.ini; : > /duv/logo1.bmp; : > /duv/logo2.png"
reply=$(api "/reset?$LOGIN")
check "\"/reset\" answers \"succeed\" (got \"$reply\")" test "$reply" = succeed
check "the reboot stub was called" wait_until 10 grep -q "^reboot" "$STUBS"
check "/duv/duv.ini is the factory copy" sbx cmp -s /duv/duv.ini /tmpbox/duv.ini
check "no logo file remains" sbx sh -c "! ls /duv/logo* > /dev/null 2>&1"
check "the program keeps serving after \"/reset\"" http_answers
sbx sh -c 'kill $(cat /tmpbox/run1.pid)'
check "the program starts again" wait_until 30 grep -qx "second start" "$CONSOLE"
check "the second start serves" wait_until 60 http_answers
url=$(status | element ts_url0)
check "the next start reads the restored settings ($url)" test "$url" = "http://192.168.77.7$TS_URI"

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
