# Helpers of the media tests (sourced after lib.sh; not a test itself).
# Captures are taken inside the sandbox into /sandbox/out/cap (= $CAP on
# this side) and examined here with ffprobe/ffmpeg, which only read files.

LOGIN="user=daviv&pass=daviv"
CAP_IN=/sandbox/out/cap
CAP=""

# A request to the program's web server, from inside the sandbox.
api() { sbx curl -s --max-time 20 "http://127.0.0.1:80$1"; }
# The value of one element of a document on standard input.
element() { sed -n "s|^<$1>\(.*\)</$1>\r\{0,1\}\$|\1|p" | head -n 1; }
# setting OUTPUT NAME: one value of "/get_output".
setting() { api "/get_output?$LOGIN&output=$1" | element "$2"; }

# The web server answers at all (any HTTP status).
http_answers() {
    local code
    code=$(sbx curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:80/") || true
    [ -n "$code" ] && [ "$code" != 000 ]
}

media_init() {
    CAP=$SBX_OUT/shared/cap
    sbx mkdir -p "$CAP_IN"
}

# small_streams [MAIN_CODEC [SUB_CODEC]]: the main stream at 640 x 360 and
# the sub stream at 320 x 180 (codecs 96 H.264, the default, or 265), in one
# pass restart; returns when the new pass captures both (60 s at most). For
# tests that do not need 1080p: two small channels take a fraction of a core
# where the factory's two 1080p H.265 channels take about three.
small_streams() {
    local main=${1:-96} sub=${2:-96} reply
    reply=$(api "/set_output?$LOGIN&output=1&venc_codec=$sub&venc_width_height_same_as_input=0&venc_width=320&venc_height=180&restart=0")
    [ "$reply" = succeed ] || { echo "  sub stream: $reply"; return 1; }
    reply=$(api "/set_output?$LOGIN&output=0&venc_codec=$main&venc_width_height_same_as_input=0&venc_width=640&venc_height=360")
    [ "$reply" = succeed ] || { echo "  main stream: $reply"; return 1; }
    wait_until 60 grep -q "^run 0 640 x 360 @ " "$SBX_OUT/shared/console.log" &&
        wait_until 60 grep -q "^run 1 320 x 184 @ " "$SBX_OUT/shared/console.log"
}

# capture NAME URI SECONDS: reads an HTTP stream for SECONDS seconds into
# $CAP/NAME (in the background when called with &).
capture() {
    sbx curl -s --max-time "$3" -o "$CAP_IN/$1" "http://127.0.0.1:80$2" || true
}

# Video packets of a file as "pts_time,dts_time,flags" lines (decode order).
video_packets() {
    ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time,flags \
        -of csv=p=0 "$1" 2>/dev/null | grep -E '^[0-9.-]+,' | cut -d, -f1-3
}
audio_packet_count() {
    ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 "$1" 2>/dev/null |
        grep -cE '^[0-9.-]+'
}
# stream_field FILE SELECTOR FIELD: codec_name, width, height...
stream_field() {
    ffprobe -v error -probesize 50M -analyzeduration 20M -select_streams "$2" \
        -show_entries stream="$3" -of default=nw=1:nk=1 "$1" 2>/dev/null | head -n 1
}

# The packets' timing, as the program stamps them in the first half minute
# of a pass: until the capture has measured its frame rate twice (every 500
# pictures) the timestamps follow the pictures' capture slots on the media
# clock, each step held to 5..100 ms; a slot the capture dropped shows as a
# step of two periods.
# Checked: decode timestamps strictly increasing, presentation timestamps
# all different, at least one key frame, every step within 5..100 ms (1 ms
# more either way for containers that round to milliseconds), the mean step
# within 5 % of the frame period (the media clock runs at real time, so only
# lost pictures move it: one in twenty would), spanning at least MIN_SPAN
# seconds.
timing_ok() {
    local file=$1 fps=$2 min_span=$3
    video_packets "$file" | awk -F, -v fps="$fps" -v min_span="$min_span" '
        { n++; pts[n] = $1; dts = ($2 == "N/A") ? $1 : $2
          if (n > 1 && dts <= last) { bad++ }
          last = dts; if ($3 ~ /K/) keys++ }
        END {
            if (n < 2) { print "  only " n " video packets"; exit 1 }
            for (i = 1; i <= n; i++) s[i] = pts[i]
            # insertion sort of the presentation times (small n)
            for (i = 2; i <= n; i++) { v = s[i]; j = i - 1
                while (j > 0 && s[j] > v) { s[j + 1] = s[j]; j-- } s[j + 1] = v }
            for (i = 2; i <= n; i++) { d[i - 1] = s[i] - s[i - 1]; if (d[i - 1] <= 0) dup++ }
            lo = d[1]; hi = d[1]
            for (i = 2; i < n; i++) { if (d[i] < lo) lo = d[i]; if (d[i] > hi) hi = d[i] }
            span = s[n] - s[1]; mean = span / (n - 1); period = 1 / fps
            printf "  %d video packets, %d key, span %.2f s, steps %.4f to %.4f s, mean %.5f s (1/%g = %.5f)\n",
                n, keys, span, lo, hi, mean, fps, period
            ok = 1
            if (bad) { print "  decode timestamps not increasing " bad " times"; ok = 0 }
            if (dup) { print "  presentation timestamps repeated " dup " times"; ok = 0 }
            if (keys < 1) { print "  no key frame"; ok = 0 }
            if (lo < 0.004 || hi > 0.101) { print "  a step is outside 5..100 ms"; ok = 0 }
            if (mean < 0.95 * period || mean > 1.05 * period) { print "  mean step is off the frame period"; ok = 0 }
            if (span < min_span) { print "  spans less than " min_span " s"; ok = 0 }
            exit ok ? 0 : 1
        }'
}

# decodes FILE [from-key]: the video decodes without a single error message
# and yields at least 2 pictures. A transport-stream client may join
# anywhere, so its capture is taken from its first key frame on (ffmpeg's
# stream copy starts there); FLV and fMP4 clients must start with a key
# frame. The last packet, cut by the end of the capture, is left out.
decodes() {
    local file=$1 from_key=${2:-} src=$1.video.ts err frames n first codec
    n=$(video_packets "$file" | wc -l)
    if [ -z "$from_key" ]; then
        first=$(video_packets "$file" | head -n 1 | cut -d, -f3)
        case $first in *K*) ;; *) echo "  first video packet is not a key frame ($first)"; return 1 ;; esac
        ffmpeg -nostdin -v error -y -i "$file" -map 0:v:0 -c copy -frames:v $((n - 1)) \
            -f mpegts "$src" 2> "$file.copy.err" || { cat "$file.copy.err"; return 1; }
    else
        # A client that joins mid-stream: the pictures before the first key
        # picture cannot decode (their messages are left out); any error from
        # the first key picture on counts. The last picture may be cut short.
        ffmpeg -nostdin -v error -y -i "$file" -map 0:v:0 -c copy -copyinkf -frames:v $((n - 1)) \
            -f mpegts "$src" 2> "$file.copy.err" || { cat "$file.copy.err"; return 1; }
        err=$(ffmpeg -nostdin -loglevel level+info -i "$src" -map 0:v:0 -vf showinfo -fps_mode passthrough \
            -enc_time_base:v 1:90000 -f null - 2>&1 |
            awk '/Parsed_showinfo/ && /iskey:1/ { started = 1 } started && /\[error\]/ { print }')
        if [ -n "$err" ]; then echo "  decode errors: $(echo "$err" | head -5)"; return 1; fi
        frames=$(ffmpeg -nostdin -v quiet -i "$src" -map 0:v:0 -f null - -stats 2>&1 |
            sed -n 's/.*frame= *\([0-9]*\).*/\1/p' | tail -n 1)
        echo "  $frames pictures decoded"
        [ "${frames:-0}" -ge 2 ]
        return
    fi
    err=$(ffmpeg -nostdin -v error -i "$src" -map 0:v:0 -frames:v $((n - 1)) -fps_mode passthrough \
        -enc_time_base:v 1:90000 -f null - 2>&1)
    if [ -n "$err" ]; then echo "  decode errors: $(echo "$err" | head -5)"; return 1; fi
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
        -of default=nw=1:nk=1 "$src" 2>/dev/null | head -n 1)
    echo "  $frames pictures decoded"
    [ "${frames:-0}" -ge 2 ]
}

# check_stream LABEL FILE CODEC WIDTH HEIGHT FPS MIN_SPAN [from-key]: codec,
# size, timing and decoding of one capture; audio when the file has any.
check_stream() {
    local label=$1 file=$2 codec=$3 width=$4 height=$5 fps=$6 min_span=$7 from_key=${8:-}
    if [ ! -s "$file" ]; then fail "$label: received data"; return; fi
    pass "$label: received $(stat -c %s "$file") bytes"
    local c w h
    c=$(stream_field "$file" v:0 codec_name); w=$(stream_field "$file" v:0 width)
    h=$(stream_field "$file" v:0 height)
    check "$label: video $codec $width x $height (got $c $w x $h)" \
        test "$c" = "$codec" -a "$w" = "$width" -a "$h" = "$height"
    check "$label: timestamps increase at $fps frames/s without gaps" timing_ok "$file" "$fps" "$min_span"
    check "$label: decodable${from_key:+ from the first key frame} without errors" decodes "$file" "$from_key"
    local na ac
    na=$(audio_packet_count "$file")
    if [ "${na:-0}" -gt 0 ]; then
        ac=$(stream_field "$file" a:0 codec_name)
        echo "INFO: $label: audio track seen ($ac, $na packets)"
        # The audio alone (the video of a mid-stream capture has its own
        # start-up messages). A capture that a time limit ends cuts its last
        # audio frame short: the one message pair about it is allowed.
        [ "$ac" = aac ] && check "$label: audio decodes without errors" \
            sh -c "test \"\$(ffmpeg -nostdin -v quiet -i '$file' -map 0:a:0 -c copy -f adts - | ffmpeg -nostdin -v error -f aac -i - -f null - 2>&1 | wc -l)\" -le 2"
    else
        echo "INFO: $label: no audio frames (audio encoders not running)"
    fi
}
