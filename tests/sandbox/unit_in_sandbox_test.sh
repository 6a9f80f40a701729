#!/bin/bash
# Runs the unit tests that need the appliance's paths (/duv, /tmpbox...),
# those named "...InSandbox...", inside the sandbox; ctest runs every other
# unit test on the host.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
require_root
[ -x "$UNIT_TESTS" ] || { fail "no unit_tests binary: $UNIT_TESTS"; finish; }

OUT=$WORK/sandbox
"$TOOLS/sandbox" --out "$OUT" -- "$UNIT_TESTS" --gtest_filter='*InSandbox*' --gtest_color=no
rc=$?
cat "$OUT/shared/console.log"
check "unit tests named *InSandbox* pass inside the sandbox (status $rc)" test "$rc" = 0
finish
