# yavta on the simulated board: setting a control succeeds quietly; a
# missing device argument fails as the real tool does.
last=
for a in "$@"; do last=$a; done
case $last in
    /dev/*) exit 0 ;;
    *) echo "Error opening device $last" >&2; exit 1 ;;
esac
