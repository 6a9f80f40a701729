#!/bin/sh
# nginx's cost for the HTTP-TS benchmark's load: one worker on loopback sends
# a 6 s file at 8 Mbit/s (limit_rate 1000000 bytes/s) to N clients, sendfile
# off (then on); prints its CPU seconds over the clients' wall time. Compare
# with unit_tests --gtest_also_run_disabled_tests
#   --gtest_filter='*http_stream_benchmark*' (same rate, clients, seconds).
# Usage: tools/bench/http_ts_vs_nginx.sh [clients] [port]
set -eu
clients=${1:-500}
port=${2:-18093}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/http_ts_nginx.XXXXXX)
trap '[ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null; sleep 0.3; rm -rf "$dir"' EXIT
cc -O2 -o "$dir/clients" "$here/http_ts_clients.c"
bytes=$((1000000 * 6 / 1316 * 1316))
head -c "$bytes" /dev/urandom > "$dir/0.ts"
cpu() {  # utime+stime of the worker(s), in clock ticks
    for p in $(pgrep -P "$(cat "$dir/nginx.pid")"); do cut -d' ' -f14,15 "/proc/$p/stat"; done |
        awk '{s += $1 + $2} END {print s}'
}
for sf in off on; do
    cat > "$dir/nginx.conf" <<CONF
daemon on; worker_processes 1; pid $dir/nginx.pid; error_log $dir/error.log;
events { worker_connections 4096; }
worker_rlimit_nofile 8192;
http {
  access_log off; sendfile $sf; tcp_nopush off;
  client_body_temp_path $dir; proxy_temp_path $dir; fastcgi_temp_path $dir;
  uwsgi_temp_path $dir; scgi_temp_path $dir;
  server { listen 127.0.0.1:$port; root $dir; limit_rate 1000000; keepalive_timeout 0; }
}
CONF
    nginx -c "$dir/nginx.conf" -p "$dir"
    sleep 0.5
    before=$(cpu); t0=$(date +%s.%N)
    "$dir/clients" "$port" /0.ts "$clients" "$bytes"
    t1=$(date +%s.%N); after=$(cpu)
    tick=$(getconf CLK_TCK)
    awk -v a="$before" -v b="$after" -v t0="$t0" -v t1="$t1" -v k="$tick" -v sf="$sf" -v n="$clients" \
        'BEGIN {c = (b - a) / k; w = t1 - t0; printf "nginx sendfile %s, clients %d: CPU %.2f s in %.1f s (%.1f%% of a core)\n", sf, n, c, w, 100 * c / w}'
    kill "$(cat "$dir/nginx.pid")"; sleep 0.5
done
