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
