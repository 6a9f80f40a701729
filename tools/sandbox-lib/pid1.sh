#!/bin/bash
# PID 1 of the sandbox once it is set up, with the reduced capability set:
# starts the inner ends of the port forwards, runs the command and waits for
# it, reaping every orphan handed to it (the program double-forks detached
# commands). When the command ends this process ends, and with it every
# process of the sandbox (the kernel ends a PID namespace with its init).
# SIGTERM or SIGINT are passed on to the command.
set -u
# shellcheck source=/dev/null
. /sandbox/lib/config

PATH=/sandbox/stubs:/sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

for f in "${SBX_FWD[@]}"; do
    IFS=: read -r proto _ port <<< "$f"
    sock=/sandbox/out/fwd/$proto-$port.sock
    case $proto in
        tcp) /usr/bin/socat "UNIX-LISTEN:$sock,fork,unlink-early" "TCP4:127.0.0.1:$port" </dev/null >/dev/null 2>&1 & ;;
    esac
done

cmd_pid=
forward() {
    if [ -n "$cmd_pid" ]; then kill -TERM "$cmd_pid" 2>/dev/null; fi
}
trap forward TERM INT

env_args=(-i "PATH=$PATH" HOME=/root LANG=C TERM=dumb ENCODERD_SIM_STATE=/sandbox/state "${SBX_ENV[@]}")
cd "$SBX_CWD" || exit 120
if [ "$SBX_CONSOLE" = 1 ]; then
    /usr/bin/setsid /usr/bin/env "${env_args[@]}" "${SBX_CMD[@]}" </dev/null \
        > >(exec /usr/bin/tee -a /sandbox/out/console.log) 2>&1 &
else
    /usr/bin/setsid /usr/bin/env "${env_args[@]}" "${SBX_CMD[@]}" </dev/null \
        >> /sandbox/out/console.log 2>&1 &
fi
cmd_pid=$!
cd /
echo started >&8
exec 8>&-

while :; do
    wait "$cmd_pid"
    rc=$?
    kill -0 "$cmd_pid" 2>/dev/null || break
done
exit "$rc"
