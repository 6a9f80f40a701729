# ntfs-3g on the simulated board: `ntfs-3g DEVICE DIR` asks the board,
# through its control channel, to mount a plugged NTFS node on DIR and waits
# (up to 5 s) until the board's disk table shows the mount.
[ $# -eq 2 ] || exit 1
state=${ENCODERD_SIM_STATE:-/sandbox/state}
grep -q "^node $1 present 1 type ntfs " "$state/disks" 2>/dev/null || exit 1
printf 'disk mount %s %s\n' "$1" "$2" >> "$state/control"
i=0
while [ $i -lt 50 ]; do
    grep -qxF "mounted $1 on $2" "$state/disks" && exit 0
    sleep 0.1
    i=$((i + 1))
done
exit 1
