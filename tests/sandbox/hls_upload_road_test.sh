#!/bin/bash
# HLS upload against the running program: stream 0's segments reach an HTTPS
# PUT receiver on the sandbox's loopback (certificate for "localhost" from a
# test CA made here; the program trusts that CA alone through SSL_CERT_FILE)
# as test.m3u8 and test0.ts, test1.ts...; each segment decodes from its first
# frame; the ingest key never shows in the log; a receiver lost mid-run makes
# the uploader reconnect and start again at test0.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

CERTS=$WORK/certs
mkdir -p "$CERTS"
KEY="openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
(cd "$CERTS" &&
    $KEY -x509 -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem &&
    $KEY -subj /CN=localhost -keyout srv.key -out srv.csr &&
    echo "subjectAltName=DNS:localhost" > srv.ext &&
    openssl x509 -req -days 2 -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -extfile srv.ext -out srv.pem) \
    > "$WORK/openssl.log" 2>&1 || { fail "test certificates made"; cat "$WORK/openssl.log"; finish; }
chmod -R a+rX "$CERTS"
cat > "$CERTS/receiver.py" <<'PY'
import http.server, ssl, sys, os, socketserver
port, cert, key, store = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        name = self.path.rsplit("/", 1)[-1]
        with open(os.path.join(store, name + ".part"), "wb") as f:
            f.write(body)
        os.rename(os.path.join(store, name + ".part"), os.path.join(store, name))
        with open(os.path.join(store, "log"), "a") as f:
            f.write("%s %d\n" % (self.path, len(body)))
        self.send_response(200, "OK")
        self.send_header("Content-Length", "0")
        self.end_headers()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = S(("127.0.0.1", port), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(os.path.join(store, "pid"), "w").write(str(os.getpid()))
srv.serve_forever()
PY

URL="https://localhost:8443/live/up?key=SECRETKEY&file="
SETTINGS="g0_s0_hls_publish_enable:1\ng0_s0_hls_publish_uri:$URL"
START="mkdir -p /duv && printf '$SETTINGS\n' > /duv/duv.ini && exec $ENCODERD -w 0 -p 80"
if ! sbx_start --ro "$(dirname "$(readlink -f "$ENCODERD")")" --ro "$CERTS" --env "SSL_CERT_FILE=$CERTS/ca.pem" \
    -- /bin/sh -c "$START"; then
    fail "sandbox starts"; finish
fi
CONSOLE=$SBX_OUT/shared/console.log
STORE_IN=/sandbox/out/hls
STORE=$SBX_OUT/shared/hls
receiver() {
    sbx sh -c "mkdir -p $STORE_IN && exec python3 $CERTS/receiver.py 8443 $CERTS/srv.pem $CERTS/srv.key $STORE_IN" \
        > "$WORK/receiver.log" 2>&1 &
    RECEIVER=$!
}
receiver

check "the main stream runs" wait_until 60 grep -q "^run 0 " "$CONSOLE"
check "the receiver gets test.m3u8, test0.ts and test1.ts" wait_until 60 \
    sh -c "test -s '$STORE/test.m3u8' && test -s '$STORE/test0.ts' && test -s '$STORE/test1.ts'"
check "the playlist lists test1.ts last" grep -qx "test1.ts" "$STORE/test.m3u8"
check "the playlist is a live HLS list" sh -c "head -n 1 '$STORE/test.m3u8' | grep -qx '#EXTM3U'"
check "targets are page + \"/\" + name" grep -q "^/live/up?key=SECRETKEY&file=/test0.ts " "$STORE/log"
for n in 0 1; do
    key=$(ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 \
        "$STORE/test$n.ts" | head -n 1)
    check "test$n.ts begins with a key frame" test "$key" = 1
    cp "$STORE/test$n.ts" "$WORK/test$n.ts"
    check "test$n.ts decodes without errors" decodes "$WORK/test$n.ts"
done
check_not "the ingest key is not in the log" grep -q SECRETKEY "$CONSOLE"
check "the page is shown masked" grep -q "^page=/live/up?key=\*\*\*&file=" "$CONSOLE"

# The receiver goes away and comes back: the uploader reconnects and
# numbers from test0 again.
stop_receiver() { sbx sh -c "kill \$(cat $STORE_IN/pid)"; wait "$RECEIVER" 2>/dev/null; }
stop_receiver
sleep 6
lines=$(wc -l < "$STORE/log")
receiver
check "after the receiver is back, test0.ts is uploaded again" wait_until 60 \
    sh -c "tail -n +$((lines + 1)) '$STORE/log' | grep -q '/test0.ts '"
check "the program still runs" sbx_running
stop_receiver
finish
