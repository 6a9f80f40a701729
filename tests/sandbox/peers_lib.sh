# Peers of the push and streaming tests, started inside the sandbox for a
# bounded time (sourced after lib.sh and media_lib.sh; not a test itself).

# nginx_start PORT: nginx with its RTMP module on 127.0.0.1:PORT, an
# "application live" that sends players from a key picture on; its own
# configuration, log and pid file under /sandbox/out/nginx (at most 100 s).
nginx_start() {
    local dir=$SBX_OUT/shared/nginx
    mkdir -p "$dir"
    cat > "$dir/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid /sandbox/out/nginx/nginx.pid;
error_log /sandbox/out/nginx/error.log warn;
events { worker_connections 64; }
rtmp {
    server {
        listen 127.0.0.1:$1;
        application live { live on; wait_key on; wait_video on; }
    }
}
CONF
    sbx timeout 100 nginx -p /sandbox/out/nginx/ -e /sandbox/out/nginx/error.log \
        -c /sandbox/out/nginx/nginx.conf > "$WORK/nginx.log" 2>&1 &
    NGINX_JOB=$!
    wait_until 10 sbx sh -c "nc -z 127.0.0.1 $1 2> /dev/null || netstat -ltn | grep -q ':$1 '"
}
nginx_stop() {
    sbx sh -c 'kill $(cat /sandbox/out/nginx/nginx.pid) 2> /dev/null'
    wait "$NGINX_JOB" 2> /dev/null
}

# black_hole_start PORT: a loopback listener inside the sandbox whose accept
# queue is full, so connection attempts to it are never answered (60 s).
black_hole_start() {
    cat > "$SBX_OUT/shared/black_hole.py" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
l = socket.socket(); l.bind(("127.0.0.1", port)); l.listen(0)
held = []
for _ in range(16):
    c = socket.socket(); c.setblocking(False)
    c.connect_ex(("127.0.0.1", port)); held.append(c)
    time.sleep(0.2)
open("/sandbox/out/black_hole.ready", "w").close()
time.sleep(60)
PY
    sbx timeout 70 /usr/bin/python3 /sandbox/out/black_hole.py "$1" > "$WORK/black_hole.log" 2>&1 &
    wait_until 10 test -e "$SBX_OUT/shared/black_hole.ready"
}

# Start-up settings that have no web API: written to /duv/duv.ini before
# the program starts. sbx_start_with_settings "key:value ..." [encoderd options]
sbx_start_with_settings() {
    local lines=$1; shift
    sbx_start --ro "$(dirname "$ENCODERD")" -- /bin/sh -c \
        "mkdir -p /duv && printf '%s\n' $lines > /duv/duv.ini && exec $ENCODERD $*"
}

# udp_listen GROUP PORT SECONDS COUNT NAME: a member of the group (or a
# plain receiver for a unicast address) inside the sandbox writes one line
# per datagram to /sandbox/out/NAME: arrival time in µs, size, and for SAP
# packets the bytes in hex (at most COUNT datagrams, SECONDS at most).
udp_listen() {
    cat > "$SBX_OUT/shared/udp_listen.py" <<'PY'
import socket, struct, sys, time
group, port, seconds, count, name = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
# Arrival stamps from the kernel (SO_TIMESTAMPNS, 35): when a datagram
# reached the socket, not when this reader got to run on a busy machine.
s.setsockopt(socket.SOL_SOCKET, 35, 1)
s.bind((group, port))
first = int(group.split(".")[0])
if 224 <= first <= 239:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton("0.0.0.0"))
end = time.monotonic() + seconds
lines = []
s.settimeout(0.2)
open("/sandbox/out/" + name + ".ready", "w").close()
while time.monotonic() < end and len(lines) < count:
    try:
        d, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(16))
    except socket.timeout:
        continue
    stamp = time.time_ns() // 1000
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == 35 and len(data) >= 16:
            sec, ns = struct.unpack("qq", data[:16])
            stamp = sec * 1000000 + ns // 1000
    lines.append("%d %d %s" % (stamp, len(d), d.hex() if port == 9875 else ""))
open("/sandbox/out/" + name, "w").write("\n".join(lines) + "\n")
PY
    rm -f "$SBX_OUT/shared/$5" "$SBX_OUT/shared/$5.ready"
    sbx timeout $(( ${3%.*} + 10 )) /usr/bin/python3 /sandbox/out/udp_listen.py "$@" > "$WORK/udp_listen_$5.log" 2>&1 &
    wait_until 10 test -e "$SBX_OUT/shared/$5.ready"
}

# thread_ticks NAME: CPU ticks (user + system) of the program's threads
# whose kernel name is NAME, summed.
thread_ticks() {
    sbx sh -c "for t in /proc/\$(pidof encoderd | cut -d' ' -f1)/task/*; do
        [ \"\$(cat \$t/comm)\" = '$1' ] && cut -d' ' -f14,15 \$t/stat; done" |
        awk '{ n += $1 + $2 } END { print n + 0 }'
}
