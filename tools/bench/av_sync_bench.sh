#!/bin/bash
# Lip sync over a minute: the audio road test's measurement of the beep's
# onset against the flash of the busy picture, for every codec it runs, over
# 60 s instead of its usual 6 (root; the program runs in the sandbox). Prints
# the test's figures: audio minus video per codec (median, lowest, highest,
# second half minus first, ms) and its pass or fail.
#   tools/bench/av_sync_bench.sh [build dir]   (default: build/)
set -euo pipefail
SRC=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)
BUILD=$(readlink -f "${1:-$SRC/build}")
[ "$(id -u)" = 0 ] || { echo "the appliance sandbox needs root" >&2; exit 1; }
[ -x "$BUILD/encoderd" ] || { echo "no program at $BUILD/encoderd" >&2; exit 1; }
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
set +e
AUDIO_AV_SECONDS=60 ENCODERD_SIM_INPUT="picture busy" \
    "$SRC/tests/sandbox/audio_road_test.sh" "$BUILD/encoderd" "$SRC" "$BUILD/tests/unit_tests" > "$BUILD/av_sync_bench.log" 2>&1
rc=$?
set -e
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E "^INFO: audio minus video|lip sync|^PASS \(|^FAIL" "$BUILD/av_sync_bench.log" || true
echo "full output: $BUILD/av_sync_bench.log"
exit $rc
