#!/bin/bash
# Benchmark of encoderd's web server against nginx, both inside one appliance
# sandbox, measured with wrk from inside too (loopback only; wrk, the servers
# and the program's own pipeline share the same CPUs, so compare ratios, not
# absolute numbers between machines).
#   tools/bench/http_bench.sh [encoderd]     (root; default: build/encoderd)
# Needs wrk and nginx (packages wrk, nginx-light) and python3. Prints a table
# of requests/s and latency per target and connection count, the CPU time the
# program used, and whether its connection threads use CPU while idle.
set -u
HERE=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
ENCODERD=$(readlink -f "${1:-$SRC/build/encoderd}")
TOOLS=$SRC/tools
LOGIN="user=daviv&pass=daviv"
CONNECTIONS="1 50 500"
DURATION=5s
NGINX_PORT=8088

die() { echo "http_bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "the appliance sandbox needs root"
[ -x "$ENCODERD" ] || die "no program at $ENCODERD"
for t in wrk nginx python3; do
    command -v "$t" > /dev/null || die "missing $t (tools/install-deps installs wrk and nginx-light)"
done

# The static file both servers serve: the program serves its web directory
# beside the binary, which is read-only inside the sandbox, so it is made on
# the host (and removed afterwards when this script made it).
WEB=$(dirname "$ENCODERD")/web
FILE=bench_1k.html
MADE_WEB=0 MADE_FILE=0
[ -d "$WEB" ] || { mkdir -p "$WEB" && MADE_WEB=1; }
if [ ! -e "$WEB/$FILE" ]; then
    # 18 + 985 + 21 bytes: 1 KiB.
    { echo "<html><body><pre>"; head -c 985 /dev/zero | tr '\0' 'x'; echo "</pre></body></html>"; } \
        > "$WEB/$FILE"
    MADE_FILE=1
fi

OUT=$(mktemp -d /tmp/encoderd-bench.XXXXXX)
SHARED=$OUT/shared           # /sandbox/out inside
SBX_PID=""
cleanup() {
    if [ -n "$SBX_PID" ]; then
        # nginx and everything else inside end with the sandbox's PID namespace.
        kill -TERM "$SBX_PID" 2>/dev/null
        wait "$SBX_PID" 2>/dev/null
        SBX_PID=""
    fi
    [ "$MADE_FILE" = 1 ] && rm -f -- "$WEB/$FILE"
    [ "$MADE_WEB" = 1 ] && rmdir -- "$WEB" 2>/dev/null
    rm -rf -- "$OUT"
}
trap 'cleanup; exit 1' INT TERM HUP
trap cleanup EXIT

sbx() { "$TOOLS/sandbox-exec" "$OUT" "$@"; }

mkdir -p "$SHARED"
setpriv --pdeathsig TERM -- "$TOOLS/sandbox" --out "$OUT" --env "ENCODERD_SIM_INPUT=picture busy" -- "$ENCODERD" -w 0 -p 80 > "$OUT/sandbox.log" 2>&1 &
SBX_PID=$!
for _ in $(seq 600); do
    sbx curl -s -o /dev/null --max-time 2 "http://127.0.0.1:80/$FILE" 2> /dev/null && break
    kill -0 "$SBX_PID" 2> /dev/null || { cat "$OUT/sandbox.log"; die "the sandbox ended"; }
    sleep 0.1
done
sbx curl -sf -o /dev/null "http://127.0.0.1:80/$FILE" || die "encoderd does not serve /$FILE"

# The API reply must be the settings document, not a login refusal.
reply=$(sbx curl -s --max-time 10 "http://127.0.0.1:80/get_output?$LOGIN&output=0" | head -c 200)
case $reply in
    "<?xml"*) ;;
    *) die "\"/get_output\" did not answer XML: ${reply:0:80}" ;;
esac

# nginx with everything it writes under /tmp/nginx (the sandbox's own /tmp);
# one worker per CPU, as the program's connection threads may use every CPU.
cat > "$SHARED/nginx.conf" <<CONF
daemon off;
user root;
worker_processes auto;
pid /tmp/nginx/nginx.pid;
error_log /tmp/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path /tmp/nginx/body;
    proxy_temp_path /tmp/nginx/proxy;
    fastcgi_temp_path /tmp/nginx/fastcgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WEB;
    }
}
CONF
sbx mkdir -p /tmp/nginx
sbx sh -c "nginx -e /tmp/nginx/error.log -c /sandbox/out/nginx.conf > /tmp/nginx/console.log 2>&1 &"
for _ in $(seq 100); do
    sbx curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$NGINX_PORT/$FILE" 2> /dev/null && break
    sleep 0.1
done
sbx curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/$FILE" \
    || { sbx cat /tmp/nginx/console.log /tmp/nginx/error.log; die "nginx does not serve /$FILE"; }

# CPU time (user + system) of the program in seconds, from /proc inside.
TICKS=$(getconf CLK_TCK)
ENCODERD_PID=$(sbx pidof encoderd | awk '{ print $1 }')
[ -n "$ENCODERD_PID" ] || die "no encoderd process in the sandbox"
cpu_seconds() {
    sbx cat "/proc/$ENCODERD_PID/stat" | sed 's/.*) //' \
        | awk -v hz="$TICKS" '{ printf "%.2f", ($12 + $13) / hz }'
}

# One wrk run: prints "requests/s p50 p99 errors".
run_wrk() {
    local url=$1 c=$2 threads out
    threads=$(nproc); [ "$c" -lt "$threads" ] && threads=$c
    out=$(sbx wrk -t "$threads" -c "$c" -d "$DURATION" --latency "$url" 2>&1)
    echo "$out" | awk '
        /^Requests\/sec:/ { rps = $2 }
        $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
        /Socket errors:/ { sub(/.*Socket errors: /, ""); gsub(/ /, ""); err = $0 }
        /Non-2xx or 3xx responses:/ { err = err (err ? "," : "") "non2xx=" $NF }
        END { printf "%s %s %s %s\n", rps ? rps : "-", p50 ? p50 : "-", p99 ? p99 : "-", err ? err : "none" }'
}

# The program's CPU use with no load, for comparison with the runs below
# (the simulated capture and the encoders keep running all the time).
now() { date +%s.%N; }
t0=$(now); c0=$(cpu_seconds); sleep 5; c1=$(cpu_seconds); t1=$(now)
IDLE_RATE=$(awk -v a="$c0" -v b="$c1" -v s="$t0" -v e="$t1" 'BEGIN { printf "%.3f", (b - a) / (e - s) }')

declare -A RPS
ROWS=()
for target in encoderd-static encoderd-api nginx-static; do
    case $target in
        encoderd-static) url="http://127.0.0.1:80/$FILE" ;;
        encoderd-api) url="http://127.0.0.1:80/get_output?$LOGIN&output=0" ;;
        nginx-static) url="http://127.0.0.1:$NGINX_PORT/$FILE" ;;
    esac
    for c in $CONNECTIONS; do
        # CPU time over the run, and what it adds to the unloaded rate.
        t0=$(now); before=$(cpu_seconds)
        read -r rps p50 p99 err < <(run_wrk "$url" "$c")
        after=$(cpu_seconds); t1=$(now)
        cpu=$(awk -v a="$before" -v b="$after" -v s="$t0" -v e="$t1" -v r="$IDLE_RATE" \
            'BEGIN { printf "%.2fs(+%.2f)", b - a, (b - a) - r * (e - s) }')
        RPS[$target/$c]=$rps
        ROWS+=("$target $c $rps $p50 $p99 $cpu $err")
    done
done

# Idle connections: half connect and send nothing, half make one keep-alive
# request and then wait; the CPU time of the threads that appear for them is
# summed over 5 s (the pipeline's own threads are left out).
cat > "$SHARED/idle.py" <<'PY'
import os, socket, sys, time
pid, port, count, seconds, path = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
hz = os.sysconf("SC_CLK_TCK")
def tasks():
    cpu = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            f = open("/proc/%d/task/%s/stat" % (pid, t)).read().rsplit(")", 1)[1].split()
            cpu[t] = int(f[11]) + int(f[12])
        except (OSError, IndexError):
            pass
    return cpu
first = tasks()
socks = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    if i % 2:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n" % path).encode())
        # Read the whole reply (header, then Content-Length bytes).
        s.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk: break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length": length = int(value)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk: break
            body += chunk
    socks.append(s)
time.sleep(1)
start = tasks()
new = [t for t in start if t not in first]
time.sleep(seconds)
end = tasks()
new_cpu = sum(end.get(t, start[t]) - start[t] for t in new) / hz
all_cpu = (sum(end.values()) - sum(v for t, v in start.items() if t in end)) / hz
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        alive += 0 if s.recv(1) == b"" else 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
print("%d %d %d %.2f %.2f %d" % (len(first), len(start), len(new), new_cpu, all_cpu, alive))
PY
read -r threads0 threads1 new_threads new_cpu all_cpu alive < <(sbx python3 /sandbox/out/idle.py "$ENCODERD_PID" 80 500 5 "/$FILE")

echo
echo "HTTP benchmark: $ENCODERD ($(nproc) CPUs, wrk -d $DURATION, 1 KiB static file /$FILE)"
printf '%-16s %6s %12s %10s %10s %16s  %s\n' target conns requests/s p50 p99 "encoderd cpu" errors
for row in "${ROWS[@]}"; do
    read -r target c rps p50 p99 cpu err <<< "$row"
    case $target in nginx-*) cpu=- ;; esac
    printf '%-16s %6s %12s %10s %10s %16s  %s\n' "$target" "$c" "$rps" "$p50" "$p99" "$cpu" "$err"
done
echo
echo "static file, encoderd / nginx requests/s:"
for c in $CONNECTIONS; do
    awk -v c="$c" -v e="${RPS[encoderd-static/$c]}" -v n="${RPS[nginx-static/$c]}" \
        'BEGIN { if (n > 0 && e != "-") printf "  %4d connections: %.2f\n", c, e / n; else printf "  %4d connections: -\n", c }'
done
echo
echo "encoderd cpu: seconds used during the run (+ above its unloaded use: ${IDLE_RATE} CPU-s/s," \
    "the simulated capture and encoders); $(cpu_seconds)s in total"
echo "idle connections: 500 open (${alive:-?} still open after 5 s), threads $threads0 -> $threads1" \
    "($new_threads new); CPU of the new threads over 5 s: ${new_cpu}s; whole program: ${all_cpu}s"
if awk -v x="${new_cpu:-1}" 'BEGIN { exit !(x < 0.05) }'; then
    echo "  the connection threads do not use CPU while idle"
else
    echo "  the connection threads USE CPU while idle"
fi
