#!/bin/bash
# Memory of encoderd across pipeline restarts: 20 restarts (half through
# "/set_output", half through the simulated input: unplug, plug, a format
# change) with both streams and the outputs on and a client reading /0.ts;
# prints VmRSS after each. Not part of ctest (about 3 minutes; the test
# restart_memory_test.sh makes 5). Usage: restart_memory.sh <encoderd> <source dir>
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
. "$(dirname "$(readlink -f "$0")")/restart_lib.sh"
require_root

# Odd restarts through "/set_output", even ones through the input; the 20th
# leaves the input as the first found it (1920x1080p30), so the two compare.
INPUTS=(unplug 1280x720p60 1920x1080p30 unplug 1280x720p60 1920x1080p30 unplug 1280x720p60 unplug
        1920x1080p30)
COUNT=20
if ! restart_setup; then fail "encoderd runs with both streams on"; restart_teardown; finish; fi
sleep "${SETTLE:-6}"
echo "INFO: before the restarts: VmRSS $(encoderd_rss) kB"
for n in $(seq 1 "$COUNT"); do
    kind=api
    [ $((n % 2)) = 0 ] && kind=${INPUTS[$((n / 2 - 1))]}
    if ! restart_by "$kind" "$n"; then fail "restart $n ($kind)"; break; fi
    rss=$(encoderd_rss)
    if [ -z "$rss" ]; then fail "VmRSS of encoderd readable"; break; fi
    [ "$n" = 1 ] && first=$rss
    # SMAPS=DIR keeps the mappings after each restart for a closer look.
    [ -n "${SMAPS:-}" ] && sbx sh -c 'cat /proc/$(pidof encoderd)/smaps' > "$SMAPS/smaps.$n"
    echo "INFO: restart $n ($kind): VmRSS $rss kB ($(((rss - first) / 1024)) MB above the first)"
done
[ -n "${rss:-}" ] && [ -n "${first:-}" ] &&
    echo "INFO: after the 20th restart $(((rss - first) / 1024)) MB above the first (goal: at most 10 MB)"
check "encoderd still runs" sbx_running
restart_teardown
finish
