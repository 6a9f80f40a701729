#!/bin/bash
# The settings requests against the running program: values read back
# through the get requests and the saved /duv/duv.ini, refused values and
# control bytes left out, Wi-Fi restarts only on a change, the time zone
# moving the program's local time, "/set_input" ending the pass and
# "/set_osd" and "/set_adv" not, and the values read again after a restart.
set -u
. "$(dirname "$(readlink -f "$0")")/lib.sh"
. "$(dirname "$(readlink -f "$0")")/media_lib.sh"
require_root

# The first run has the modem and wlan0, the second (same files) neither.
RUNS="$ENCODERD -w 0 -p 80 & echo \$! > /tmpbox/run1.pid; wait; echo 'second start'"
RUNS="$RUNS; exec env ENCODERD_SIM_FACTS= $ENCODERD -w 0 -p 80"
if ! sbx_start --ro "$(dirname "$ENCODERD")" --env ENCODERD_SIM_FACTS=modem=1,wlan0=02:00:00:00:00:07 \
    -- /bin/sh -c "$RUNS"; then
    fail "sandbox starts"; finish
fi
CONSOLE=$SBX_OUT/shared/console.log
STUBS=$SBX_OUT/shared/stub.log
saved() { sbx sed -n "s/^$1://p" /duv/duv.ini | head -n 1; }
view() { api "/$1?$LOGIN${2:-}" | element "$3"; }
passes() { grep -c "^run 0 " "$CONSOLE"; }

check "the web server answers" wait_until 60 http_answers
check "a pass runs" wait_until 60 grep -q "^run 0 " "$CONSOLE"
devices() { api "/get_status?$LOGIN" | tr -d '\r' | sed -n '/^<\(g4\|wifi\)>/,/^<\/\(g4\|wifi\)>/p' | grep -c '^<dev_exist>1<'; }
check "the status document shows the modem and wlan0" test "$(devices)" = 2

# row PATH QUERY KEY WANT [VIEW ELEMENT]: the request answers "succeed", the
# saved file holds WANT for KEY and the view shows it.
row() {
    local path=$1 query=$2 key=$3 want=$4 view=${5:-} el=${6:-} reply got
    reply=$(api "/$path?$LOGIN&$query")
    got=$(saved "$key")
    check "$path $query: $key \"$want\" saved (reply $reply, saved \"$got\")" \
        test "$reply" = succeed -a "$got" = "$want"
    if [ -n "$view" ]; then
        got=$(view "$view" "" "$el")
        check "  shown by $view ($got)" test "$got" = "$want"
    fi
}
# refused PATH QUERY KEY WANT: a control byte in a decoded value makes the
# server answer 400 before any handler runs; nothing is stored.
refused() {
    local path=$1 query=$2 key=$3 want=$4 reply got
    reply=$(api "/$path?$LOGIN&$query")
    got=$(saved "$key")
    check "$path $query: refused, $key \"$want\" kept (reply \"$reply\", saved \"$got\")" \
        test "$reply" != succeed -a "$got" = "$want"
}
H127=$(printf 'h%.0s' $(seq 127)) H128=${H127}h
row set_sys "udp_ttl=0" udp_ttl 1 get_sys udp_ttl
row set_sys "udp_ttl=256" udp_ttl 128
row set_sys "udp_sock_buf_size=0" udp_sock_buf_size 1048576 get_sys udp_sock_buf_size
row set_sys "srt_latency=20000" srt_latency 10000 get_sys srt_latency
row set_sys "language=French" language chinese
row set_sys "language=english" language english get_sys language
row set_sys "hostname=$H128" hostname Encoder_6460
row set_sys "hostname=-evil" hostname Encoder_6460
row set_sys "hostname=$H127" hostname "$H127" get_sys hostname
refused set_sys "hostname=a%0Aip:1.2.3.4" hostname "$H127"
row set_sys "mac=aa-bb-cc-dd-ee-ff" mac aa:bb:cc:dd:ee:ff get_sys mac
row set_sys "g4_apn=internet&g4_username=u&g4_password=p" g4_apn internet get_sys g4_apn
row set_sys "g4_username=0" g4_password ""
refused set_sys "g4_apn=a%0Db" g4_apn internet

reply=$(api "/set_sys?$LOGIN&old_password=wrong&html_password=x&language=chinese")
check "a wrong old password answers \"failed\" ($reply)" test "$reply" = failed
check "  the rest of that request is stored" test "$(saved language)" = chinese
reply=$(api "/set_sys?$LOGIN&old_password=daviv&html_password=newpass1")
check "the password change answers \"succeed\" ($reply)" test "$reply" = succeed
LOGIN="user=daviv&pass=newpass1"
check "  the new password logs in" test "$(api "/get_version?$LOGIN" | grep -c 1.07)" = 1
check "  no password on the console" sh -c "! grep -q 'newpass1' '$CONSOLE'"

# Wi-Fi: a change of the access point or profile 0 restarts it, others do not.
killalls() { grep -c '^killall hostapd' "$STUBS"; }
station_starts() { grep -c '^/usr/sbin/wpa_supplicant -Dnl80211,wext -iwlan0 ' "$STUBS"; }
k0=$(killalls)
w0=$(station_starts)
row set_sys "wifi_index=1&wifi_essid=Office&wifi_ip=10.1.1.5" ap1_ip 10.1.1.5
check "  profile 1 does not restart Wi-Fi" test "$(killalls)" = "$k0"
row set_sys "wifi_index=2" ap2_essid ""
row set_sys "wifi_index=5&wifi_essid=Home&wifi_psk=secret123" ap0_essid Home
check "  profile 0 restarts Wi-Fi (killall lines)" test "$(killalls)" = $((k0 + 1))
check "  the station started again" test "$(station_starts)" = $((w0 + 1))
row set_sys "wifi_index=0&wifi_essid=Home&wifi_psk=secret123" ap0_psk secret123
check "  an unchanged request runs no Wi-Fi command" test "$(killalls)" = $((k0 + 1))
row set_sys "wifi_hostap_psk=$(printf 'z%.0s' $(seq 64))" wifi_hostap_psk 40719263
row set_sys "wifi_bssid=00-11-22-33-44-55" ap0_bssid 00:11:22:33:44:55

# Advanced settings.
row set_adv "interlaced_only_bottom=2&field_to_frame=0" field_to_frame 1 get_adv field_to_frame
row set_adv "audio_only=1&video_only=1" audio_only 0
row set_adv "ts_once=1" ts_once 3 get_adv ts_once
row set_adv "ts_pmt_start_pid=15" ts_pmt_start_pid 480
refused set_adv "ts_service_name=News%0Aip:1.1.1.1" ts_service_name Live
row set_adv "file_split_time=59" file_split_time 1800
row set_adv "min_qp=40" min_qp 5
row set_adv "min_qp=30&max_qp=20" min_qp 5
row set_adv "max_qp=5" max_qp 20
row set_adv "net_packet_drop_threshold=49" net_packet_drop_threshold 5000
row set_adv "udp_private_package_size=0" udp_private_package_size 1400
row set_adv "ntp_server=-p.example" ntp_server pool.ntp.org
row set_adv "ntp_server=0&ntp_enable=1" ntp_enable 0 get_adv ntp_enable
row set_adv "time_zone=-13" time_zone 8
before=$(view get_status "" systime)
row set_adv "time_zone=5" time_zone 5
after=$(view get_status "" systime)
h0=$((10#$(echo "$before" | cut -c12-13))) h1=$((10#$(echo "$after" | cut -c12-13)))
check "the time zone moves the program's local time from +8 to +5 ($before -> $after)" \
    test $(((h1 - h0 + 24) % 24)) = 21

# Misc and time.
reply=$(api "/set_time?$LOGIN&sync_time=1200000000")
check "sync_time 1200000000 sets nothing" sh -c "! grep -q '^date -s' '$STUBS' || test \$(grep -c '^date -s' '$STUBS') = 1"
reply=$(api "/set_misc?$LOGIN&tty_cmd=2&index=20")
check "tty_cmd 2 index 20 answers \"failed\" ($reply)" test "$reply" = failed
reply=$(api "/set_misc?$LOGIN&tty_cmd=2&index=25")
check "tty_cmd 2 index 25 queries slot 0 ($reply)" test "$reply" = "is studying"
reply=$(api "/set_misc?$LOGIN&file_record=5&mount_disk=0&rm_record_file=1")
check "recording requests answer \"succeed\"" test "$reply" = succeed

# Input and OSD, and which requests end the pass.
n=$(passes)
row set_osd "osd_chn=7&alpha=300&font_size=100&x=-5&color=15856113&txt=Cam%201" g0_s0_osd2_alpha 200
row set_osd "osd_chn=2&bmp=a/b.bmp" g0_s0_osd2_bmp logo1.bmp
refused set_osd "osd_chn=2&txt=a%0Ab" g0_s0_osd2_txt "Cam 1"
check "  \"txt:Cam 1\" printed" grep -qx "txt:Cam 1" "$CONSOLE"
sleep 2
check "\"/set_osd\" and \"/set_adv\" end no pass" test "$(passes)" = "$n"
row set_input "venc_input=1&vi_cap_width=1280&rotate=4" g0_vi_sdi_cap_width 1280
check "  rotate 4 refused" test "$(saved g0_vi_sdi_rotate)" = 0
more_passes() { test "$(passes)" -gt "$n"; }
check "\"/set_input\" ends the pass" wait_until 60 more_passes
for v in get_sys get_adv get_input get_osd get_wifi; do
    api "/$v?$LOGIN" > "$WORK/$v.xml"
    check "$v is well-formed" xmllint --noout "$WORK/$v.xml"
done

# The saved values after a restart of the program.
sbx sh -c 'kill $(cat /tmpbox/run1.pid)'
check "the program starts again" wait_until 30 grep -qx "second start" "$CONSOLE"
check "the second start serves" wait_until 60 http_answers
for pair in udp_ttl:128 language:chinese "hostname:$H127" mac:aa:bb:cc:dd:ee:ff ts_once:3 time_zone:5; do
    key=${pair%%:*} want=${pair#*:}
    got=$(view get_sys "" "$key")
    [ -z "$got" ] && got=$(view get_adv "" "$key")
    check "after the restart $key is \"$want\" (got \"$got\")" test "$got" = "$want"
done
# Without the devices their groups are left alone and Wi-Fi is not touched.
check "the status document shows neither device now" test "$(devices)" = 0
k1=$(killalls)
row set_sys "g4_apn=other&wifi_enable=0&wifi_essid=Elsewhere&udp_ttl=7" g4_apn internet
check "  nor the Wi-Fi profile" test "$(saved ap0_essid)" = Home
check "  the rest of that request is stored" test "$(saved udp_ttl)" = 7
check "  and Wi-Fi is not restarted" test "$(killalls)" = "$k1"
sbx_stop
check "no process of the sandbox left" no_leftovers
finish
