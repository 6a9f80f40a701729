#!/bin/sh
# A bad option prints the build date, the version and the usage lines and
# exits with status 1, before the program touches anything.
bin="$1"
fail() { echo "FAIL: $*"; exit 1; }
for args in "-x" "-p" "-p 70000" "-p -1" "-p abc"; do
    out=$("$bin" $args 2>/dev/null); rc=$?
    [ "$rc" = 1 ] || fail "'$args': exit status $rc, want 1"
    echo "$out" | grep -q '^Build: [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]\{4\} [0-9:]\{8\}$' || fail "'$args': no build line"
    echo "$out" | grep -qx 'Version: 1.07' || fail "'$args': no version line"
    echo "$out" | grep -qx 'Usage:' || fail "'$args': no usage line"
    echo "$out" | grep -qxF "$bin [-w wdt] [-p port]" || fail "'$args': no synopsis"
    printf '%s\n' "$out" | grep -qxF -e "$(printf -- '-w watchdog_enable\t\tdefault 1')" || fail "'$args': -w line"
    printf '%s\n' "$out" | grep -qxF -e "$(printf -- '-p http_port\t\t\tdefault 80')" || fail "'$args': -p line"
done
echo PASS
