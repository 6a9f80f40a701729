# Answers of media-ctl on the simulated board (run by the sandbox's stub with
# the command's arguments). Only the entity look-up prints something: the
# sub-device node of the entity, as the program reads it back. The node
# names agree with platform/sim/sim_media_devices.cpp.
entity=
while [ $# -gt 0 ]; do
    case $1 in
        -e) shift; entity=$1 ;;
        --entity=*) entity=${1#--entity=} ;;
    esac
    shift
done
[ -n "$entity" ] || exit 0
case $entity in
    a0040000.v_proc_ss) echo /dev/v4l-subdev0 ;;
    a0080000.v_proc_ss) echo /dev/v4l-subdev1 ;;
    80100000.v_smpte_uhdsdi_rx_ss) echo /dev/v4l-subdev2 ;;
    a0000000.v_proc_ss) echo /dev/v4l-subdev3 ;;
    a0010000.v_proc_ss) echo /dev/v4l-subdev4 ;;
    *) echo "Entity '$entity' not found" >&2; exit 1 ;;
esac
