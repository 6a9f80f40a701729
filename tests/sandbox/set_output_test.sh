#!/bin/bash
# The output settings API against the running program: "/set_output" stores
# what fits its rules, saves, and ends the current pipeline pass; the next
# pass captures with the new settings; "/get_output" shows them in a
# well-formed document; a colour change runs "yavta" on the stream's chain.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

LOGIN="user=daviv&pass=daviv"
# A request to the program's web server, from inside the sandbox.
api() { sbx curl -s --max-time 20 "http://127.0.0.1:80$1"; }
# The value of one element of a document on standard input.
element() { sed -n "s|^<$1>\(.*\)</$1>\r\$|\1|p" | head -n 1; }

if ! sbx_start -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log

check "the web server listens (\"http:80\")" wait_until 60 grep -qx "http:80" "$CONSOLE"
check "a pass captures the main stream at the input's size" \
    wait_until 60 grep -q "^run 0 1920 x 1080 @ " "$CONSOLE"  # the simulated HDMI input
check "curl runs inside the sandbox" sbx sh -c "command -v curl > /dev/null"

# Without a login nothing is stored.
reply=$(api "/set_output?output=0&venc_gop=11")
check "no \"succeed\" without a login (got \"$reply\")" test "$reply" != succeed

# One request: valid values, a refused path (dot segment), a refused address.
QUERY="output=-3&venc_width_height_same_as_input=0&venc_width=1280&venc_height=720&venc_gop=33"
QUERY="$QUERY&http_ts_uri=/a/../b"
QUERY="$QUERY&unicast_ip=256.1.1.1&sap_name=Sub%20%3Cstream%3E%20%26%20co"
reply=$(api "/set_output?$LOGIN&$QUERY")
check "\"/set_output\" answers \"succeed\" (got \"$reply\")" test "$reply" = succeed
check "the next pass captures the main stream at 1280 x 720" \
    wait_until 60 grep -q "^run 0 1280 x 720 @ " "$CONSOLE"

doc=$(api "/get_output?$LOGIN&output=0")
printf '%s' "$doc" > "$WORK/get_output.xml"
check "\"/get_output\" is well-formed XML" xmllint --noout "$WORK/get_output.xml"
check "\"/get_output\" starts with the declaration and the option lists" \
    sh -c "head -c 120 '$WORK/get_output.xml' | grep -q '^<?xml version=\"1.0\" encoding=\"UTF-8\"?>'"
check "\"/get_output\" carries the codec lists" \
    grep -qF '<profile default="1" val="100">AVC High (Default)</profile>' "$WORK/get_output.xml"
for pair in output:0 venc_gop:33 venc_width:1280 venc_height:720 http_ts_uri:/0.ts unicast_ip: \
    "sap_name:Sub &lt;stream&gt; &amp; co"; do
    name=${pair%%:*} want=${pair#*:}
    got=$(element "$name" < "$WORK/get_output.xml")
    check "\"/get_output\" shows $name \"$want\" (got \"$got\")" test "$got" = "$want"
done
check "the settings file holds the new GOP" sbx grep -qx "g0_s0_venc_gop:33" /duv/duv.ini

# restart=0 saves without ending the pass.
reply=$(api "/set_output?$LOGIN&output=1&venc_gop=34&restart=0")
check "\"/set_output\" with restart=0 answers \"succeed\"" test "$reply" = succeed
check "restart=0 still saves" wait_until 10 sbx grep -qx "g0_s1_venc_gop:34" /duv/duv.ini

# A colour change is applied at once through yavta on chain 1.
reply=$(api "/set_output?$LOGIN&output=1&venc_csc_enable=1&venc_csc_brightness=70&restart=0")
check "colour request answers \"succeed\"" test "$reply" = succeed
check "brightness 70 set on the sub stream's chain" \
    wait_until 10 grep -qx "yavta --no-query -w 0x0098c9a1 70 /dev/v4l-subdev1" "$STUBS"
check "encoderd still runs" sbx_running

sbx_stop
check "no process of the sandbox left" no_leftovers
finish
