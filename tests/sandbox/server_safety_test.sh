#!/bin/bash
# The web and RTSP servers of the running program against hostile clients:
# a request target with a NUL byte gets 400 and no settings bytes; while one
# host holds 600 idle connections to port 80 and 600 to port 554, a second
# host (the sandbox's peer) is still answered by "/get_output" with a login
# and by RTSP OPTIONS.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root

LOGIN="user=daviv&pass=daviv"

if ! sbx_start --peer -- "$ENCODERD" -w 0 -p 80; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
check "the web server listens (\"http:80\")" wait_until 60 grep -qx "http:80" "$CONSOLE"
check "python3 runs inside the sandbox" sbx python3 -c "pass"

# One raw request; prints the reply (at most 1 MiB, 10 s).
raw_request() {
    sbx python3 - "$1" "$2" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.argv[2].encode("latin-1").decode("unicode_escape").encode("latin-1"))
got = b""
try:
    while len(got) < 1 << 20:
        b = s.recv(65536)
        if not b:
            break
        got += b
except socket.timeout:
    pass
sys.stdout.buffer.write(got)
EOF
}

# The settings files the program keeps for download hold every password.
check "the download copy of the settings is in place" wait_until 30 sbx test -s /tmpbox/web/duv.ini
for file in duv.ini duv_persistent.ini; do
    reply=$(raw_request 80 "GET /$file\\x00.xml HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n" | tr -d '\0')
    status=$(printf '%s' "$reply" | head -n 1 | tr -d '\r')
    check "NUL target for $file answered 400 (got \"$status\")" test "$status" = "HTTP/1.1 400 Bad Request"
    check_not "no settings bytes for $file" sh -c "printf '%s' \"\$1\" | grep -q 'password'" _ "$reply"
done
reply=$(raw_request 554 "OPTIONS rtsp://127.0.0.1/0\\x00x RTSP/1.0\\r\\nCSeq: 2\\r\\n\\r\\n")
check "RTSP URL with a NUL answered 400" sh -c "printf '%s' \"\$1\" | head -n 1 | grep -q '^RTSP/1.0 400 '" _ "$reply"

# The flood: 600 + 600 idle connections from the sandbox's own address,
# held until the stop file appears (at most 90 s).
STOP=/tmp/flood.stop
sbx rm -f "$STOP"
sbx python3 - "$STOP" > "$WORK/flood.out" 2>&1 <<'EOF' &
import os, socket, sys, time
held = []
for port in (80, 554):
    for _ in range(600):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("10.200.0.1", port))
            held.append(s)
        except OSError:
            pass
print("held", len(held), flush=True)
end = time.monotonic() + 90
while time.monotonic() < end and not os.path.exists(sys.argv[1]):
    time.sleep(0.1)
EOF
FLOOD=$!
check "the flood holds its connections" wait_until 60 grep -q "^held " "$WORK/flood.out"
echo "flood: $(cat "$WORK/flood.out")"

code=$(sbx_peer curl -s -o "$WORK/get_output.xml" -w '%{http_code}' --max-time 20 \
    "http://10.200.0.1:80/get_output?$LOGIN&output=0")
check "\"/get_output\" from the peer answers 200 during the flood (got $code)" test "$code" = 200
check "its document is the settings" grep -q "<venc_gop>" "$WORK/get_output.xml"
reply=$(sbx_peer python3 - <<'EOF'
import socket
s = socket.create_connection(("10.200.0.1", 554), timeout=10)
s.sendall(b"OPTIONS rtsp://10.200.0.1/0 RTSP/1.0\r\nCSeq: 7\r\n\r\n")
got = b""
while b"\r\n\r\n" not in got:
    b = s.recv(4096)
    if not b:
        break
    got += b
print(got.decode("latin-1").splitlines()[0] if got else "nothing")
EOF
)
check "RTSP OPTIONS from the peer answered during the flood (got \"$reply\")" \
    test "$(printf '%s' "$reply" | tr -d '\r')" = "RTSP/1.0 200 OK"

sbx touch "$STOP"
wait "$FLOOD"
check "encoderd still runs" sbx_running
sbx_stop
check "no process of the sandbox left" no_leftovers
finish
