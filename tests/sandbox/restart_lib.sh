# Helpers of the pipeline-restart memory scripts (sourced after lib.sh and
# media_lib.sh; not a test itself): encoderd with both streams and the HTTP,
# HLS and RTSP outputs on, a client reading /0.ts, restarts through
# "/set_output" and through the simulated input, VmRSS after each.

# An encoderd built with the address and leak sanitizers: it checks for
# leaks at the end of a pass after a SIGUSR2.
leak_checking() { ldd "$ENCODERD" | grep -q libasan; }

# After the restarts, with a sanitizer build: one more pass ends with a leak
# check; prints what it reported and succeeds when it found none.
leak_check_clean() {
    sbx sh -c "kill -USR2 \$(pidof $(basename "$ENCODERD"))"
    restart_by api 99 || return 1
    wait_until 60 grep -q "^leak check: " "$CONSOLE" || return 1
    sed -n '/LeakSanitizer/,/^SUMMARY/p' "$CONSOLE" | grep -E "^(Direct|Indirect)|^ *#[0-5] |SUMMARY" | head -60
    grep -q "^leak check: none" "$CONSOLE"
}

# Passes begun so far: one "run 0 ..." line each.
passes() { grep -c "^run 0 " "$CONSOLE"; }

# VmRSS of encoderd in kB.
encoderd_rss() {
    sbx sh -c "grep VmRSS /proc/\$(pidof $(basename "$ENCODERD"))/status" | awk '{ print $2 }'
}

# The main stream as from the factory (H.265, the input's size) with the
# TS, fMP4, HLS and RTSP outputs (FFmpeg puts no H.265 into FLV); the sub
# stream on, H.264 640 x 360, with FLV too.
restart_setup() {
    local opts=()
    if leak_checking; then
        opts=(--ro "$SRC/platform/vcu" --env "LSAN_OPTIONS=suppressions=$SRC/platform/vcu/lsan_suppressions.txt")
    fi
    sbx_start "${opts[@]}" -- "$ENCODERD" -w 0 || return 1
    CONSOLE=$SBX_OUT/shared/console.log
    media_init
    wait_until 60 http_answers || return 1
    wait_until 60 grep -q "^run 0 " "$CONSOLE" || return 1
    local outs="http_ts_enable=1&http_fmp4_enable=1&http_hls_enable=1&http_hls_fmp4_enable=1&rtsp_enable=1"
    local reply
    reply=$(api "/set_output?$LOGIN&output=1&venc_enable=1&venc_codec=96&venc_width_height_same_as_input=0&venc_width=640&venc_height=360&$outs&http_flv_enable=1&restart=0")
    [ "$reply" = succeed ] || { echo "sub stream: $reply"; return 1; }
    reply=$(api "/set_output?$LOGIN&output=0&$outs")
    [ "$reply" = succeed ] || { echo "main stream: $reply"; return 1; }
    wait_until 60 grep -q "^run 1 " "$CONSOLE" || return 1
    # A viewer of the main transport stream all along; it reconnects when a
    # pass closes it.
    sbx sh -c 'while :; do curl -s -o /dev/null "http://127.0.0.1:80/0.ts"; sleep 0.2; done' \
        > /dev/null 2>&1 &
    VIEWER=$!
}

# restart_by KIND N: one restart. KIND "api": "/set_output" with a bit rate
# that changes each time; "unplug", or a format the simulated HDMI input is
# plugged in at ("1280x720p60"; a plugged input changes its format). Waits until the next pass
# has captured for a while (its buffers are all in use by then).
restart_by() {
    local kind=$1 n=$2 before
    before=$(passes)
    case $kind in
        api) [ "$(api "/set_output?$LOGIN&output=0&venc_bitrate=$((4000 + 100 * n))")" = succeed ] ||
                 return 1 ;;
        unplug) sbx sh -c "echo 'hdmi unplug' > /sandbox/state/control" ;;
        *) sbx sh -c "echo 'hdmi plug $kind audio=48000' > /sandbox/state/control" ;;
    esac
    wait_until 60 sh -c "[ \$(grep -c '^run 0 ' '$CONSOLE') -gt $before ]" || return 1
    sleep "${SETTLE:-6}"
}

restart_teardown() {
    [ -n "${VIEWER:-}" ] && kill "$VIEWER" 2>/dev/null
    sbx_stop
}
