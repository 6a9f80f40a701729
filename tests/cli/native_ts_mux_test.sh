#!/bin/bash
# native_ts_mux on inputs made here: H.264 + AAC, H.265 + MP3 and video
# alone become transport streams that ffprobe and ffmpeg read without an
# error and that pass the packet checker; bad input prints one line, exits
# with status 1 and leaves no output file.
bin="$1"
src="$2"
dir=$(mktemp -d /tmp/native_ts_mux_test.XXXXXX)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "PASS: $*"; }
ff() { ffmpeg -nostdin -v error -y "$@"; }

ff -f lavfi -i testsrc2=s=320x240:r=25 -t 4 -c:v libx264 -g 25 -bf 0 -f h264 "$dir/v.h264"
ff -f lavfi -i testsrc2=s=320x240:r=25 -t 4 -c:v libx265 -x265-params log-level=none:keyint=25:bframes=0 -f hevc "$dir/v.hevc"
ff -f lavfi -i sine=f=440:r=48000 -ac 2 -t 4 -c:a aac -f adts "$dir/a.aac"
ff -f lavfi -i sine=f=440:r=44100 -ac 2 -t 4 -c:a libmp3lame -f mp3 "$dir/a.mp3"

good() {
    local name=$1 vcodec=$2 acodec=$3; shift 3
    local out=$dir/$name.ts
    if ! "$bin" "$@" --output "$out" > "$dir/$name.log" 2>&1; then fail "$name: exit status"; cat "$dir/$name.log"; return; fi
    local v a n err
    v=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "$out" | head -n 1)
    a=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "$out" | head -n 1)
    n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 "$out" | head -n 1)
    err=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1)
    [ "$v" = "$vcodec" ] && [ "$a" = "$acodec" ] && [ "$n" = 100 ] && [ -z "$err" ] &&
        pass "$name: $v/${a:-none}, $n pictures, no decode error" || fail "$name: got $v/$a, $n pictures, errors: $err"
    [ $(( $(stat -c %s "$out") % (7 * 188) )) = 0 ] && pass "$name: whole 7-packet blocks" || fail "$name: size"
    if python3 "$src/tests/tsmux/ts_check.py" "$out" > "$dir/check.txt"; then pass "$name: $(cat "$dir/check.txt")"
    else fail "$name: $(cat "$dir/check.txt")"; fi
}
good h264_aac h264 aac --video "$dir/v.h264" --video-codec 96 --fps 25 \
    --audio "$dir/a.aac" --audio-codec 0 --sample-rate 48000 --channels 2
good hevc_mp3 hevc mp3 --video "$dir/v.hevc" --video-codec 265 --fps 25 \
    --audio "$dir/a.mp3" --audio-codec 4 --sample-rate 44100 --channels 2
good h264_only h264 "" --video "$dir/v.h264" --video-codec 96 --fps 25

head -c 5000 /dev/urandom > "$dir/noise.bin"
bad() {
    local what=$1; shift
    rm -f "$dir/bad.ts"
    "$bin" "$@" --output "$dir/bad.ts" > /dev/null 2> "$dir/err.txt"
    local rc=$? lines
    lines=$(wc -l < "$dir/err.txt")
    [ "$rc" = 1 ] && [ "$lines" = 1 ] && [ ! -e "$dir/bad.ts" ] &&
        pass "$what: status 1, \"$(cat "$dir/err.txt")\"" || fail "$what: status $rc, $lines lines, output left: $(ls "$dir/bad.ts" 2>/dev/null)"
}
bad "missing video" --video "$dir/none.h264" --video-codec 96 --fps 25
bad "unknown video codec" --video "$dir/v.h264" --video-codec 97 --fps 25
bad "unknown audio codec" --video "$dir/v.h264" --video-codec 96 --fps 25 --audio "$dir/a.aac" --audio-codec 5 \
    --sample-rate 48000 --channels 2
bad "missing audio" --video "$dir/v.h264" --video-codec 96 --fps 25 --audio "$dir/none.aac" --audio-codec 0 \
    --sample-rate 48000 --channels 2
bad "audio without rate" --video "$dir/v.h264" --video-codec 96 --fps 25 --audio "$dir/a.aac" --audio-codec 0
bad "not a video stream" --video "$dir/noise.bin" --video-codec 96 --fps 25
bad "unknown option" --video "$dir/v.h264" --video-codec 96 --fps 25 --bogus 1
[ "$failures" = 0 ] && echo PASS && exit 0
echo "FAIL: $failures check(s)"
exit 1
