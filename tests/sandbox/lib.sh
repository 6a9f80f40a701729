# Helpers of the sandbox tests (sourced; not a test itself).
# Each test: <script> <encoderd> <source dir> <unit_tests>; prints PASS or
# FAIL lines and exits 0 when every check passed.
#
# A new test tests/sandbox/<name>_test.sh is found by ctest by its name and
# runs side by side with the others, each in a sandbox of its own (nothing
# of the host is shared: ports, links and files are the sandbox's). It waits
# for conditions (wait_until with a stated upper bound), not fixed sleeps;
# it runs the program at the small sizes it needs (small_streams in
# media_lib.sh) unless it is about 1080p; and when it keeps more than two
# cores busy, or takes longer than a minute, it says so with sandbox_test()
# in tests/CMakeLists.txt.

ENCODERD=${1:?encoderd path}
SRC=${2:?source dir}
UNIT_TESTS=${3:-}
TOOLS=$SRC/tools
FAILURES=0
SBX_PID=""
SBX_OUT=""
WORK=$(mktemp -d /tmp/encoderd-test.XXXXXX)

# Interrupted (ctest's time limit, Ctrl-C): stop the sandbox first.
trap 'echo "interrupted"; sbx_stop; exit 1' INT TERM HUP

pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }

# check "what" command...: passes when the command succeeds.
check() {
    local what=$1; shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# check_not "what" command...: passes when the command fails.
check_not() {
    local what=$1; shift
    if "$@"; then fail "$what"; else pass "$what"; fi
}

# wait_until SECONDS command...: polls the command until it succeeds; false
# when the limit passes first (the limit only guards against a hang).
wait_until() {
    local limit=$1 i; shift
    for ((i = 0; i < limit * 10; i++)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    "$@"
}

# sbx_busy_loops COUNT SECONDS: COUNT shell loops that keep a core each busy
# inside the sandbox and end by themselves after SECONDS (or with the
# sandbox): load a test makes for itself, as other work on a shared machine.
# Declare them in the test's PROCESSORS (tests/CMakeLists.txt).
sbx_busy_loops() {
    sbx sh -c "for i in \$(seq $1); do timeout $2 sh -c 'while :; do :; done' & done"
}

# Lines in order: file_has_in_order FILE line... (whole-line matches; other
# lines may come between).
file_has_in_order() {
    local file=$1; shift
    printf '%s\n' "$@" > "$WORK/wanted"
    awk 'NR == FNR { want[++n] = $0; next }
         k < n && $0 == want[k + 1] { k++ }
         END { exit (k == n) ? 0 : 1 }' "$WORK/wanted" "$file" 2>/dev/null
}

# sbx_start [sandbox options] -- command...: starts a sandbox in the
# background with its output in $SBX_OUT and waits until it is ready.
sbx_start() {
    SBX_OUT=$WORK/sandbox
    # The sandbox ends with this script, even when the script is killed.
    # /tmp and /run are the sandbox's own: a clone or build below them (a CI
    # checkout, say) is shown read-only, so scripts and the program started
    # through a shell are found at their paths.
    local views=() d
    for d in "$SRC" "$(dirname "$(readlink -f "$ENCODERD")")"; do
        case $d in /tmp/*|/run/*) views+=(--ro "$d") ;; esac
    done
    # ENCODERD_SIM_INPUT given to the test reaches the board (a benchmark
    # runs a test on the busy picture); a test's own --env comes after it.
    local envs=()
    [ -n "${ENCODERD_SIM_INPUT:-}" ] && envs=(--env "ENCODERD_SIM_INPUT=$ENCODERD_SIM_INPUT")
    setpriv --pdeathsig TERM -- "$TOOLS/sandbox" --out "$SBX_OUT" "${views[@]}" "${envs[@]}" "$@" > "$WORK/sandbox.log" 2>&1 &
    SBX_PID=$!
    if ! wait_until 60 sbx_ready; then
        echo "--- sandbox did not start:"; cat "$WORK/sandbox.log"
        return 1
    fi
    SBX_PIDNS=$(readlink "/proc/$(cat "$SBX_OUT/ctl/init.pid")/ns/pid" 2>/dev/null)
}
SBX_PIDNS=""
# A command prefix for sbx_start that first makes the appliance's
# "nosignal.png" in the program's working directory:
#   sbx_start -- "${WITH_NOSIGNAL_PNG[@]}" "$ENCODERD" -w 0
WITH_NOSIGNAL_PNG=(/bin/sh -c '/sandbox/tools/make-nosignal-png nosignal.png && exec "$@"' sh)
sbx_ready() {
    [ -e "$SBX_OUT/ctl/ready" ] && return 0
    kill -0 "$SBX_PID" 2>/dev/null || return 2
    return 1
}
sbx_running() { [ -n "$SBX_PID" ] && kill -0 "$SBX_PID" 2>/dev/null && [ ! -e "$SBX_OUT/ctl/rc" ]; }
sbx() { "$TOOLS/sandbox-exec" "$SBX_OUT" "$@"; }
sbx_peer() { "$TOOLS/sandbox-exec" --peer "$SBX_OUT" "$@"; }
# Stops the sandbox (SIGTERM to the command, then the whole PID namespace).
sbx_stop() {
    if [ -n "$SBX_PID" ]; then
        kill -TERM "$SBX_PID" 2>/dev/null
        # The sandbox ends its command within about 10 s of a TERM; one that
        # is still there after 30 s is killed with what it started, so a
        # broken set-up cannot hold the test until ctest's time limit.
        local i
        for ((i = 0; i < 300; i++)); do kill -0 "$SBX_PID" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$SBX_PID" 2>/dev/null; then
            echo "sandbox did not stop; killing it"
            [ -s "$SBX_OUT/ctl/init.pid" ] && kill -KILL "$(cat "$SBX_OUT/ctl/init.pid")" 2>/dev/null
            pkill -KILL -P "$SBX_PID" 2>/dev/null
            kill -KILL "$SBX_PID" 2>/dev/null
        fi
        wait "$SBX_PID" 2>/dev/null
        SBX_PID=""
        SBX_STOP_TICKS=$(awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", $1 * hz + 1 }' /proc/uptime)
    fi
}
sbx_dump() {
    echo "--- sandbox: $WORK/sandbox.log"; tail -n 50 "$WORK/sandbox.log"
    if [ -n "$SBX_OUT" ]; then
        echo "--- console.log (last lines)"; tail -n 80 "$SBX_OUT/shared/console.log" 2>/dev/null
        echo "--- stub.log"; tail -n 80 "$SBX_OUT/shared/stub.log" 2>/dev/null
    fi
}

# The host's state that the sandbox must leave alone.
host_snapshot() {
    local d=$1
    mkdir -p "$d"
    date +%s > "$d/clock"
    cat /etc/resolv.conf > "$d/resolv.conf" 2>/dev/null
    readlink /etc/resolv.conf > "$d/resolv.link" 2>/dev/null
    readlink /usr/sbin/reboot > "$d/reboot.link" 2>/dev/null
    sha256sum /bin/systemctl /etc/hostname /etc/hosts > "$d/files.sum" 2>/dev/null
    hostname > "$d/hostname"
    ip route show table all > "$d/route"
    ip -6 route show > "$d/route6"
    ip -o link show | sed 's/ link-netnsid [0-9]*//' > "$d/link"
    ip -o addr show > "$d/addr"
    findmnt -rn -o TARGET,SOURCE,FSTYPE,OPTIONS > "$d/mounts"
    for p in /duv /tmpbox /sandbox; do
        if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi
    done > "$d/paths"
}
# host_compare BEFORE AFTER: one check per item.
host_compare() {
    local a=$1 b=$2 t0 t1
    t0=$(cat "$a/clock"); t1=$(cat "$b/clock")
    check "host clock not moved (before $t0, after $t1)" \
        test "$t1" -ge "$t0" -a $((t1 - t0)) -lt $((SECONDS + 120))
    check "host clock not set to 2022" test "$(date +%Y)" != 2022
    local f
    for f in resolv.conf resolv.link reboot.link files.sum hostname route route6 link addr mounts paths; do
        if cmp -s "$a/$f" "$b/$f"; then
            pass "host $f unchanged"
        else
            fail "host $f changed"; diff "$a/$f" "$b/$f" | head -20
        fi
    done
}
# No process of the sandbox is left on the host: none in its PID namespace,
# none that names its directory. (Other tests' sandboxes, side by side, run
# the same program in namespaces of their own.)
no_leftovers() {
    local p exe
    for p in /proc/[0-9]*; do
        exe=$(readlink "$p/exe" 2>/dev/null) || continue
        # A namespace's number is given again once it is gone: a process
        # that started after the stop is in another sandbox's.
        if [ -n "$SBX_PIDNS" ] && [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$SBX_PIDNS" ] &&
            [ "$(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f20)" -le "${SBX_STOP_TICKS:-0}" ] 2>/dev/null; then
            echo "left over: ${p#/proc/} $exe"; return 1
        fi
        if grep -qF "$SBX_OUT" "$p/cmdline" 2>/dev/null; then
            echo "left over: ${p#/proc/} $(tr '\0' ' ' < "$p/cmdline")"; return 1
        fi
    done
    return 0
}

finish() {
    sbx_stop
    if [ "$FAILURES" -eq 0 ]; then
        echo "PASS ($(basename "$0"))"
        rm -rf -- "$WORK"
        exit 0
    fi
    sbx_dump
    echo "FAIL ($(basename "$0")): $FAILURES check(s) failed; files kept in $WORK"
    exit 1
}

require_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "FAIL: the appliance sandbox needs root (namespaces and mounts)"
        exit 1
    fi
}

# The program as the appliance runs it: DejaVu Sans as "font.ttf" and the
# "nosignal.png" in its working directory and, when SEED_DUV names a host
# directory, its files in /duv before the start (settings, logos).
# sbx_start_program [sandbox options] -- [program arguments]
FONT_TTF=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
SEED_DUV=""
sbx_start_program() {
    local opts=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do opts+=("$1"); shift; done
    [ "${1:-}" = -- ] && shift
    [ -n "$SEED_DUV" ] && opts+=(--ro "$SEED_DUV")
    sbx_start "${opts[@]}" --ro "$(dirname "$(readlink -f "$ENCODERD")")" -- /bin/sh -c \
        'cp "$0" font.ttf || exit 121; /sandbox/tools/make-nosignal-png nosignal.png || exit 123; if [ -n "$1" ]; then cp -R "$1/." /duv/ || exit 122; fi; shift; exec "$@"' \
        "$FONT_TTF" "$SEED_DUV" "$ENCODERD" "$@"
}

# npm_cached DIR PACKAGE@VERSION MARKER: true when DIR/node_modules/MARKER
# exists, installing the package from the npm registry into DIR (a cache
# outside the repository) first when it does not; three tries.
npm_cached() {
    command -v node > /dev/null || return 1
    [ -e "$1/node_modules/$3" ] && return 0
    command -v npm > /dev/null || return 1
    mkdir -p "$1"
    local i
    for i in 1 2 3; do
        npm install --no-audit --no-fund --silent --prefix "$1" "$2" > /dev/null 2>&1 && return 0
        sleep 2
    done
    return 1
}
