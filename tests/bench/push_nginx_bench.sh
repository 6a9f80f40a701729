#!/bin/bash
# Runs push_bench against nginx with its RTMP module on 127.0.0.1:19350
# (a temporary configuration; stopped on exit), with a 10-s 8 Mbit/s H.264
# stream made by ffmpeg. Usage: push_nginx_bench.sh BUILD_DIR
set -eu
BUILD=${1:?build dir}
T=$(mktemp -d /tmp/push-bench.XXXXXX)
trap 'kill $NGINX 2> /dev/null; wait $NGINX 2> /dev/null; rm -rf "$T"' EXIT
NGINX=
cat > "$T/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $T/nginx.pid;
error_log $T/error.log warn;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:19350; application live { live on; } } }
CONF
nginx -p "$T/" -e "$T/error.log" -c "$T/nginx.conf" &
NGINX=$!
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -c:v libx264 -preset veryfast \
    -b:v 8M -minrate 8M -maxrate 8M -bufsize 2M -g 30 -x264-params aud=1:nal-hrd=cbr -f h264 "$T/b.h264"
"$BUILD/tests/bench/push_bench"
"$BUILD/tests/bench/push_bench" rtmp://127.0.0.1:19350/live/b "$T/b.h264"
