#!/bin/bash
# Replays one H.264 fuzz target over seeds made here (tests/fuzz/make_seeds.sh)
# and the committed regression inputs, then over a fixed number of mutated
# inputs from a fixed random seed: the same run every time.
#   replay_test.sh TARGET SOURCE_DIR UNIT_TESTS [COUNT]
set -euo pipefail
target=$1 src=$2 unit_tests=$3 count=${4:-4000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mode=
[[ $(basename "$target") == *timecode* ]] && mode=--timecode
"$src/tests/fuzz/make_seeds.sh" "$dir" "$unit_tests" $mode
inputs=("$dir/seeds")
fixtures="$src/tests/fixtures/h264bs/fuzz"
[[ -d $fixtures ]] && inputs+=("$fixtures")
"$target" "$count" 1 "${inputs[@]}"
