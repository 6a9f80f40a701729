#!/bin/bash
# Writes the H.264 fuzz targets' seeds into DIR: short streams made by the
# ffmpeg tool (x264 in several modes, x265) and, when UNIT_TESTS is given,
# the unit tests' hand-built units; with --timecode each seed also comes
# with the leading byte that picks channel, codec and key.
#   make_seeds.sh DIR [UNIT_TESTS] [--timecode]
set -euo pipefail
dir=$1 unit_tests=${2:-} mode=${3:-}
mkdir -p "$dir/raw"
src_opts="-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 6"
make() { ffmpeg -nostdin -loglevel error -y $src_opts "$@" 2>/dev/null || true; }
make -pix_fmt yuv420p -c:v libx264 -profile:v baseline -f h264 "$dir/raw/baseline.h264"
make -pix_fmt yuv420p -c:v libx264 -bf 2 -x264-params weightp=2:b-pyramid=normal:ref=4 -f h264 "$dir/raw/high.h264"
make -pix_fmt yuv420p -c:v libx264 -b:v 200k -maxrate 200k -bufsize 200k -x264-params nal-hrd=cbr:aud=1:slices=2 \
    -f h264 "$dir/raw/cbr.h264"
make -pix_fmt yuv444p -c:v libx264 -x264-params cqm=jvt -flags +ildct+ilme -f h264 "$dir/raw/444.h264"
make -pix_fmt yuv420p -c:v libx264 -x264-params cabac=0:fake-interlaced=1 -f h264 "$dir/raw/cavlc.h264"
make -pix_fmt yuv420p -c:v libx265 -x265-params keyint=3:radl=1:log-level=error -f hevc "$dir/raw/h265.hevc"
if [[ -n $unit_tests ]]; then
    H264_FUZZ_SEEDS="$dir/raw" "$unit_tests" --gtest_filter='H264FuzzSeeds.*' >/dev/null
fi
if [[ $mode == --timecode ]]; then
    mkdir -p "$dir/seeds"
    for f in "$dir"/raw/*; do
        for m in 00 10 14 04 21; do
            { printf "\x$m"; head -c 30000 "$f"; } >"$dir/seeds/$(basename "$f").$m"
        done
    done
    rm -rf "$dir/raw"
else
    mv "$dir/raw" "$dir/seeds"
fi
