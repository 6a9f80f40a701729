#!/bin/bash
# Recording file periods against the running program: with file_split_time
# 60 a recording is cut at the first key frame after each 60 s; each file
# begins with a key frame, lasts the period, is cut at the first key frame
# past it, and the next one follows it without a gap. (About 85 s: one full
# period.)
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

START="mkdir -p /duv && echo file_split_time:60 > /duv/duv.ini && exec $ENCODERD -w 0 -p 80"
if ! sbx_start --ro "$(dirname "$(readlink -f "$ENCODERD")")" -- /bin/sh -c "$START"; then fail "sandbox starts"; finish; fi
CONSOLE=$SBX_OUT/shared/console.log
media_init
begun() { grep -c '^begin record /tmpbox/disk/' "$CONSOLE"; }

check "the main stream runs" wait_until 60 grep -q "^run 0 " "$CONSOLE"
fps=$(setting 0 venc_framerate)
check "the period is 60 s" sbx grep -qx "file_split_time:60" /duv/duv.ini
reply=$(api "/set_misc?$LOGIN&file_record=1")
check "\"/set_misc\" answers \"succeed\"" test "$reply" = succeed
check "the first file is begun" wait_until 20 sh -c "test \$(grep -c '^begin record /tmpbox/disk/' '$CONSOLE') -ge 1"
check "the second file is begun after one period" wait_until 80 sh -c "test \$(grep -c '^begin record /tmpbox/disk/' '$CONSOLE') -ge 2"
sleep 3
# A close is printed at the start too, but only when the TS output was
# already open then: count from here.
closes=$(grep -cx 'close record file' "$CONSOLE")
api "/set_misc?$LOGIN&file_record=0" > /dev/null
check "the recording stops" wait_until 10 sh -c "test \$(grep -cx 'close record file' '$CONSOLE') -gt $closes"

mapfile -t files < <(sbx sh -c 'cd /tmpbox/disk && ls' | grep -E '^[0-9]{8}_[0-9]{6}\.ts$')
check "two files (${files[*]})" test "${#files[@]}" = 2
if [ "${#files[@]}" = 2 ]; then
    for f in "${files[@]}"; do sbx cp "/tmpbox/disk/$f" "$CAP_IN/$f"; done
    a=$CAP/${files[0]} b=$CAP/${files[1]}
    for f in "$a" "$b"; do
        key=$(ffprobe -v error -select_streams v:0 -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 "$f" | head -n 1)
        check "$(basename "$f") begins with a key frame" test "$key" = 1
        check "$(basename "$f") decodes" decodes "$f"
    done
    first_a=$(video_packets "$a" | cut -d, -f1 | sort -g | head -n 1)
    last_a=$(video_packets "$a" | cut -d, -f1 | sort -g | tail -n 1)
    first_b=$(video_packets "$b" | cut -d, -f1 | sort -g | head -n 1)
    # The cut is judged on the parameter-set frame, which carries the time of
    # the picture before its key picture: a file must reach the period (the
    # frame before the next file's key against the frame before this one's,
    # taken as one frame period before it; steps vary by a few ms, so one
    # frame period of margin), and no later key picture of the file may
    # already have been past it. Checked on the file's own frames, so a jump
    # of the timestamps (a late picture under load) cannot blur it.
    key_before=$(video_packets "$a" | sort -t, -k1,1g | awk -F, 'NR > 1 && $3 ~ /K/ { k = p } { p = $1 } END { print k }')
    # The picture before the file's first one is not in the file: it lies one
    # step before it. Pictures carry their capture slots, so that step is a
    # whole number of frame periods: one, or more where the capture dropped
    # slots under load. The file's own widest step shows how many the load
    # dropped at a time; two dropped right before the file without one
    # inside it is the most allowed beyond that (three frame periods).
    widest_a=$(video_packets "$a" | cut -d, -f1 | sort -g | awk 'NR > 1 && $1 - p > w { w = $1 - p } { p = $1 } END { print w + 0 }')
    check "the first file lasts the period ($first_a..$last_a, steps up to $widest_a)" \
        awk -v s="$first_a" -v e="$last_a" -v w="$widest_a" -v r="$fps" \
            'BEGIN { g = w > 3 / r ? w : 3 / r; exit !(e - s + g >= 60) }'
    check "the first file is cut at the first key picture after it (the last one follows ${key_before:-none})" \
        awk -v s="$first_a" -v p="${key_before:-$first_a}" -v r="$fps" 'BEGIN { exit !(p - s + 1 / r < 60 + 1 / r) }'
    # No frame lost at the cut: the step across it is no longer than the
    # steps around it (the frame rate may fall under load, and the steps
    # with it; a lost frame doubles the step).
    steps=$( (video_packets "$a" | cut -d, -f1 | sort -g | tail -n 6; video_packets "$b" | cut -d, -f1 | sort -g | head -n 6) |
        awk 'NR > 1 { print $1 - p } { p = $1 }')
    cross=$(sed -n 6p <<< "$steps")
    widest=$(sed 6d <<< "$steps" | sort -g | tail -n 1)
    check "the second follows without a gap ($last_a -> $first_b: step $cross, others up to $widest)" \
        awk -v c="$cross" -v w="$widest" -v r="$fps" 'BEGIN { exit !(c > 0 && c < w + 0.5 / r) }'
fi
check "the program still runs" sbx_running
finish
