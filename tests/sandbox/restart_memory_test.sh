#!/bin/bash
# Memory of encoderd across pipeline restarts: with both streams and the
# outputs on and a client reading /0.ts, five restarts ("/set_output",
# unplug, plug at 1280x720p60, back to 1920x1080p30, "/set_output"). The
# first and the fifth run the same formats, so the fifth may hold only what
# the allocator keeps as slack: VmRSS after the fifth at most 10 MB above
# the first. Memory that freed buffers leave with the allocator grows by
# tens of MB a restart (pictures of 1920 x 1080 are 3 MB each). Given an
# encoderd built with the address sanitizer, the same restarts end with a
# leak check instead (library suppressions in platform/vcu).
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
. "$(dirname "$(readlink -f "$0")")/restart_lib.sh"
require_root

BOUND_KB=$((10 * 1024))
if ! restart_setup; then fail "encoderd runs with both streams on"; restart_teardown; finish; fi
sleep "${SETTLE:-6}"
n=0
for kind in api unplug 1280x720p60 1920x1080p30 api; do
    n=$((n + 1))
    if ! restart_by "$kind" "$n"; then fail "restart $n ($kind)"; break; fi
    rss=$(encoderd_rss)
    if [ -z "$rss" ]; then fail "VmRSS of encoderd readable"; break; fi
    [ "$n" = 1 ] && first=$rss
    echo "INFO: restart $n ($kind): VmRSS $rss kB"
done
if leak_checking; then
    check "no leak after 5 restarts (beyond the libraries' suppressed ones)" leak_check_clean
elif [ "$n" = 5 ] && [ -n "$rss" ]; then
    check "VmRSS after the 5th restart $(((rss - first) / 1024)) MB above the 1st (at most 10 MB)" \
        test $((rss - first)) -le "$BOUND_KB"
fi
check "encoderd still runs" sbx_running
restart_teardown
finish
