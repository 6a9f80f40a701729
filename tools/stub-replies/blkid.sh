# Answers of blkid on the simulated board: one line per plugged block-device
# node with a filesystem, from the disk table the board publishes
# (platform/sim/sim_disks.h), as `blkid -s TYPE` prints them.
state=${ENCODERD_SIM_STATE:-/sandbox/state}
[ -f "$state/disks" ] || exit 2
awk '$1 == "node" && $4 == 1 && $6 != "-" { printf "%s: TYPE=\"%s\"\n", $2, $6 }' "$state/disks"
