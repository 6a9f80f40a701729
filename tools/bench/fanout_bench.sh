#!/bin/bash
# CPU per video frame of the fan-out (TS, FLV, fMP4 and RTP of one 1080p60
# 8 Mbit/s H.264 + AAC stream) against ffmpeg muxing the same frames into the
# same outputs (tee minus null muxer), and instructions per frame.
#   tools/bench/fanout_bench.sh [rounds] [unit_tests binary ...]
# Each round runs every given binary once (interleaved, so a busy machine
# hurts all alike) and ffmpeg's two runs; prints the medians and ratios.
# Then callgrind: the fan-out with collection limited to its entry points,
# and ffmpeg's whole tee run minus its null-muxer run.
# Runs on the host: nothing here starts encoderd or a program command.
set -u
HERE=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
ROUNDS=${1:-5}
shift || true
BINS=("$@")
[ ${#BINS[@]} -gt 0 ] || BINS=("$SRC/build/tests/unit_tests")
FILTER='--gtest_also_run_disabled_tests --gtest_filter=*fanout_benchmark*'
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

for r in $(seq 1 "$ROUNDS"); do
    for i in "${!BINS[@]}"; do
        # Only the first binary also runs ffmpeg (FANOUT_RUNS=1: one of each per round).
        if [ "$i" = 0 ]; then
            FANOUT_RUNS=1 "${BINS[$i]}" $FILTER > "$OUT/run.txt" 2>/dev/null
            sed -n 's/^ffmpeg: tee \([0-9.]*\) us, null muxer \([0-9.]*\) us, muxing \([0-9.-]*\) us.*/\3/p' "$OUT/run.txt" >> "$OUT/ffmpeg"
        else
            FANOUT_OURS_ONLY=1 "${BINS[$i]}" $FILTER > "$OUT/run.txt" 2>/dev/null
        fi
        sed -n 's/^fan-out: \([0-9.]*\) us.*/\1/p' "$OUT/run.txt" >> "$OUT/bin$i"
    done
done
ref=$(median < "$OUT/ffmpeg")
echo "ffmpeg muxing (tee - null), median of $ROUNDS: $ref us per video frame"
for i in "${!BINS[@]}"; do
    m=$(median < "$OUT/bin$i")
    echo "${BINS[$i]}: fan-out $m us per video frame; ours / ffmpeg = $m / $ref = $(awk -v a="$m" -v b="$ref" 'BEGIN{printf "%.2f", a/b}')"
done

command -v valgrind > /dev/null || { echo "no valgrind: instruction counts skipped"; exit 0; }
frames=600
for i in "${!BINS[@]}"; do
    FANOUT_OURS_ONLY=1 valgrind --tool=callgrind --callgrind-out-file="$OUT/cg$i" --collect-atstart=no \
        --toggle-collect='fanout_video_frame*' --toggle-collect='fanout_aac_frame*' \
        "${BINS[$i]}" $FILTER > /dev/null 2>&1
    ir=$(sed -n 's/^summary: \([0-9]*\).*/\1/p;s/^totals: \([0-9]*\).*/\1/p' "$OUT/cg$i" | tail -1)
    echo "${BINS[$i]}: $((ir / frames)) instructions per video frame (callgrind, fan-out entry points)"
done
FANOUT_FFMPEG_CALLGRIND=1 "${BINS[$((${#BINS[@]} - 1))]}" $FILTER 2>/dev/null | grep '^ffmpeg instructions'
