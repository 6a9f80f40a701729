#!/bin/bash
# The ONVIF service of the running program with a real client, the npm
# "onvif" module, inside the appliance: it connects (GetSystemDateAndTime,
# GetServices, GetProfiles, GetVideoSources), reads the device information,
# host name and scopes, renames the device with SetScopes after a Digest
# login (saved in /duv/duv.ini), sets the clock with "date -u -s" (no
# hardware clock), and each profile's stream URI plays at the size the
# profile advertises. An operation the device does not offer gets a Fault
# and the program goes on answering.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
. "$(dirname "$(readlink -f "$0")")/onvif_client.sh"
require_root

host_snapshot "$WORK/before"
if ! sbx_start -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
check "the web server listens" wait_until 60 grep -qx "http:80" "$CONSOLE"
check "the RTSP server listens" wait_until 60 grep -qx "rtsp:554" "$CONSOLE"

# Small H.264 pictures on both streams, both with RTSP.
reply=$(api "/set_output?$LOGIN&output=0&rtsp_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&restart=0")
check "main stream: H.264 640 x 360 with RTSP (\"$reply\")" test "$reply" = succeed
reply=$(api "/set_output?$LOGIN&output=1&rtsp_enable=1&venc_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=320&venc_height=240")
check "sub stream: H.264 320 x 240 with RTSP (\"$reply\")" test "$reply" = succeed
check "the next pass runs the main stream at 640 x 360" wait_until 60 grep -q "^run 0 640 x 360 @ " "$CONSOLE"
check "the next pass runs the sub stream at 320 x 240" wait_until 60 grep -q "^run 1 320 x 240 @ " "$CONSOLE"

# The client reaches the device at its ip setting where the sandbox has it.
IP=$(sbx sh -c "grep '^ip:' /duv/duv.ini | cut -d: -f2" | tr -d '\r')
if [ -z "$IP" ] || ! sbx curl -s -o /dev/null --max-time 3 "http://$IP:80/get_version"; then IP=127.0.0.1; fi
echo "INFO: the client connects to $IP"
MAC=$(sbx sh -c "grep '^mac:' /duv/duv.ini | cut -d: -f2-" | tr -d '\r:')
NAME=$(sbx sh -c "grep '^hostname:' /duv/duv.ini | cut -d: -f2-" | tr -d '\r')

if ! check "the npm onvif client is installed" onvif_client_ready; then finish; fi
cp "$SRC/tests/sandbox/onvif_cam.js" "$SBX_OUT/shared/onvif_cam.js"
sbx env NODE_PATH="$ONVIF_NPM_DIR/node_modules" timeout 90 node /sandbox/out/onvif_cam.js "$IP" daviv daviv \
    > "$WORK/cam.out" 2>&1
echo "--- client:"; cat "$WORK/cam.out"
got() { sed -n "s/^$1 //p" "$WORK/cam.out" | head -n 1; }

check "new Cam connects" test "$(got connect)" = ok
check "both profiles are listed" test "$(grep -c '^profile ' "$WORK/cam.out")" = 2
check "getDeviceInformation: model and the MAC as serial number" \
    test "$(got information | cut -d'|' -f2-)" = "H.26x Encoder|$MAC"
check "getHostname: the stored host name ($NAME)" test "$(got hostname)" = "$NAME"
check "getScopes: the name scope" grep -q "^scopes .*onvif://www.onvif.org/name/$NAME " "$WORK/cam.out"
check "setScopes succeeds after the Digest login" test "$(got setScopes)" = ok
check "getHostname reports the new name" test "$(got hostname-after)" = lobby7
check "the new name is saved in /duv/duv.ini" sbx grep -qx "hostname:lobby7" /duv/duv.ini
check "setSystemDateAndTime succeeds" test "$(got setSystemDateAndTime)" = ok
check "the clock is set in UTC through date" grep -qx "date -u -s 2024.03.09-07:05:00" "$STUBS"
check_not "the hardware clock is not written for it" grep -q "^hwclock -w" "$STUBS"

# Each profile's URI plays at the advertised size (port 554 is the default).
while read -r token size; do
    uri=$(sed -n "s/^uri $token //p" "$WORK/cam.out")
    check "$token: URI rtsp://$IP/... ($uri)" sh -c "case '$uri' in rtsp://$IP/*) exit 0;; *) exit 1;; esac"
    # A session starts at a key picture; a probe that saw none is repeated.
    probe_size() {
        probed=$(sbx timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
            -show_entries stream=width,height -of csv=s=x:p=0 "$uri" 2>/dev/null | head -n 1)
        [ -n "$probed" ]
    }
    probed=""
    wait_until 45 probe_size
    check "$token: ffprobe decodes $size (got $probed)" test "$probed" = "$size"
done < <(sed -n 's/^profile //p' "$WORK/cam.out")

check "getSnapshotUri gets a SOAP Fault" sh -c "grep -q '^snapshot error ONVIF SOAP Fault' '$WORK/cam.out'"
check "the program goes on answering" test "$(got still-answering)" = lobby7
check "no request was refused as cross-site" sh -c "! grep -q 'cross-site request refused' '$CONSOLE'"
sbx_stop
host_snapshot "$WORK/after"
check "host clock not moved back" test "$(cat "$WORK/after/clock")" -ge "$(cat "$WORK/before/clock")"
finish
