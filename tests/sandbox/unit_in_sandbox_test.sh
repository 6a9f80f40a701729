#!/bin/bash
# Runs the unit tests that need the appliance's paths (/duv, /tmpbox...),
# those named "...InSandbox...", inside the sandbox; ctest runs every other
# unit test on the host. wlan0 is there (a veth) for the Wi-Fi file checks.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root
[ -x "$UNIT_TESTS" ] || { fail "no unit_tests binary: $UNIT_TESTS"; finish; }

OUT=$WORK/sandbox
# A source tree below /tmp or /run (the sandbox's own) is shown read-only:
# some tests read their fixtures from it.
views=()
case $SRC in /tmp/*|/run/*) views=(--ro "$SRC") ;; esac
"$TOOLS/sandbox" --out "$OUT" "${views[@]}" --wlan 02:00:00:00:aa:01 -- "$UNIT_TESTS" --gtest_filter='*InSandbox*' --gtest_color=no
rc=$?
cat "$OUT/shared/console.log"
check "unit tests named *InSandbox* pass inside the sandbox (status $rc)" test "$rc" = 0
finish
