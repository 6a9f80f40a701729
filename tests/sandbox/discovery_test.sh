#!/bin/bash
# WS-Discovery and the LAN search protocol against the running program:
# probes to the group get three ProbeMatches, spoofed answers and empty
# datagrams get none, the npm onvif client finds the device and connects to
# the advertised address, "/set_adv" turns the responder off and on; a LAN
# search from the peer host gets the unicast reply and its broadcast copy, a
# set request is saved and reboots, invalid ones are refused.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/onvif_client.sh"
require_root
PROBE="python3 $SRC/tests/sandbox/discovery_probe.py"
LOGIN="user=daviv&pass=daviv"
api() { sbx curl -s --max-time 20 "http://127.0.0.1:80$1"; }

if ! sbx_start --peer -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
check "the web server listens" wait_until 60 grep -qx "http:80" "$CONSOLE"
IP=$(sbx sh -c "grep '^ip:' /duv/duv.ini | cut -d: -f2" | tr -d '\r')
check "the ip setting is known ($IP)" test -n "$IP"

# The responder opens its socket a second after start: poll for the first answer.
answers() { sbx $PROBE probe 239.255.255.250 "${1:-probe}" > "$WORK/probe.out"; head -n 1 "$WORK/probe.out"; }
first_probe() { [ "$(answers)" = 3 ]; }
check "a probe to the group gets three ProbeMatches" wait_until 30 first_probe
check "the three answers are one message" test "$(tail -n +2 "$WORK/probe.out" | sort -u | wc -l)" = 1
check "XAddrs name the device service at the ip setting" \
    grep -qF "<wsdd:XAddrs>http://$IP/onvif/device_service</wsdd:XAddrs>" "$WORK/probe.out"
tail -n 1 "$WORK/probe.out" > "$WORK/reply.xml"
check "the answer is well-formed XML" xmllint --noout "$WORK/reply.xml"
id1=$(grep -o '<wsa:MessageID>[^<]*' "$WORK/probe.out" | head -n 1)
answers > /dev/null
id2=$(grep -o '<wsa:MessageID>[^<]*' "$WORK/probe.out" | head -n 1)
check "each answer has its own MessageID" test -n "$id1" -a "$id1" != "$id2"
check "a spoofed ProbeMatches gets no answer" test "$(answers matches)" = 0
check "an empty datagram gets no answer" test "$(answers empty)" = 0
check "a probe right after the empty datagram is answered" test "$(answers)" = 3

# The npm onvif client's discovery.
if check "the npm onvif client is installed" onvif_client_ready; then
    cat > "$SBX_OUT/shared/discover.js" <<'JS'
const onvif = require('onvif');
onvif.Discovery.on('error', () => {});
onvif.Discovery.probe({timeout: 3000, resolve: false}, (err, found) => {
  if (err) { console.log('error ' + err); process.exit(1); }
  for (const m of found) console.log(JSON.stringify(m));
  process.exit(0);
});
JS
    sbx env NODE_PATH="$ONVIF_NPM_DIR/node_modules" node /sandbox/out/discover.js > "$WORK/npm.out" 2>&1
    check "Discovery.probe finds http://$IP/onvif/device_service" \
        grep -qF "http://$IP/onvif/device_service" "$WORK/npm.out"
    # A camera object built from the advertised address connects.
    XADDR=$(grep -o "http://[0-9.]*/onvif/device_service" "$WORK/npm.out" | head -n 1)
    cat > "$SBX_OUT/shared/connect.js" <<'JS'
const onvif = require('onvif');
const u = new URL(process.argv[2]);
new onvif.Cam({hostname: u.hostname, port: Number(u.port) || 80, path: u.pathname, timeout: 15000},
  function (err) {
    console.log(err ? 'error ' + err.message : 'connected ' + this.profiles.length + ' profiles');
    process.exit(err ? 1 : 0);
  });
JS
    sbx env NODE_PATH="$ONVIF_NPM_DIR/node_modules" timeout 60 node /sandbox/out/connect.js "$XADDR" \
        > "$WORK/connect.out" 2>&1
    check "a Cam built from the XAddrs connects ($(head -n 1 "$WORK/connect.out"))" \
        grep -q "^connected [12] profiles" "$WORK/connect.out"
fi

# onvif_enable off: silence; on again: answers.
reply=$(api "/set_adv?$LOGIN&onvif_enable=0")
if [ "$reply" = succeed ]; then
    check "with onvif_enable 0 probes get no answer" test "$(answers)" = 0
    api "/set_adv?$LOGIN&onvif_enable=1" > /dev/null
    check "with onvif_enable 1 probes are answered again" test "$(answers)" = 3
else
    echo "note: \"/set_adv\" not available (answered \"$reply\"); onvif_enable covered by the unit tables"
fi

# LAN search from the peer host: limited broadcast needs a route out.
sbx ip route add default via 10.200.0.2 2>/dev/null
sbx_peer $PROBE search 10.200.0.1 > "$WORK/search.out"
check "a search from the peer gets two replies (unicast and broadcast copy)" \
    test "$(head -n 1 "$WORK/search.out")" = 2
check "both replies are the same 184-byte packet" \
    test "$(tail -n +2 "$WORK/search.out" | sort -u | wc -l)" = 1 -a "$(tail -n 1 "$WORK/search.out" | cut -d' ' -f1)" = 184

# Set requests: an invalid one is refused with its line, a valid one is
# saved and reboots.
sbx_peer $PROBE set 10.200.0.1 127.0.0.5 255.0.0.0 0.0.0.0 > /dev/null
check "an address in 127/8 is refused with a line" \
    wait_until 10 grep -q "^lan search: set request refused (" "$CONSOLE"
check "nothing was rebooted for it" sh -c "! grep -q 'reboot' '$STUBS'"
sbx_peer $PROBE set 10.200.0.1 192.168.1.77 255.255.255.0 192.168.1.254 > /dev/null
check "the new values are printed" wait_until 10 grep -qx "new ip:192.168.1.77 mask:255.255.255.0 gw:192.168.1.254" "$CONSOLE"
check "the new values are saved" \
    sbx sh -c "grep -qx 'ip:192.168.1.77' /duv/duv.ini && grep -qx 'gateway:192.168.1.254' /duv/duv.ini"
check "the appliance reboots" wait_until 10 grep -q "reboot" "$STUBS"
finish
