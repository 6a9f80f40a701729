#!/bin/sh
# wpa_cli of the simulated station, in wpa_cli's formats. A test scripts the
# station by writing files into /sandbox/replies/wpa_cli/: "status" (the
# key=value lines of "status"), "scan_r" (the lines after the header, one
# tab-separated line per network) and "bss-<bssid>" (the lines of
# "bss <bssid>"). Without them the station is disconnected and sees nothing.
dir=/sandbox/replies/wpa_cli
case $1 in -i*) shift ;; esac
case $1 in
    status)
        if [ -f "$dir/status" ]; then cat "$dir/status"; else printf 'wpa_state=DISCONNECTED\n'; fi
        ;;
    scan) echo OK ;;
    scan_r|scan_results)
        printf 'bssid / frequency / signal level / flags / ssid\n'
        if [ -f "$dir/scan_r" ]; then cat "$dir/scan_r"; fi
        ;;
    bss)
        if [ -f "$dir/bss-$2" ]; then cat "$dir/bss-$2"; fi
        ;;
    *) echo "Unknown command '$1'"; exit 1 ;;
esac
exit 0
