#!/bin/sh
# Runs an example program where it can find no device and checks that it
# says why, for each reason the library tells apart:
#
#   zelp-ns sh examples/tests/why-no-device.sh --vdev ZELP-VDEV PROGRAM [ARGS...]
#
#   no node    the device is unplugged            "/dev/ttyACM0 does not exist"
#   silent     a node that never answers          "did not answer the identity request"
#   busy       another program holds the node     "/dev/ttyACM0 is in use by"
#              (flock)
#   lock file  a lock file names a live process   "which holds it with a lock file
#                                                  LCK..ttyACM0", and while it
#                                                  waits (3 s) it says so once
#   opener     a silent node another program has  "has it open without a lock"
#              open without a lock
#   filtered   ZELP_USB_IDS keeps the node off    "USB filter"
#   serial     only a device with another serial  "no device there has serial number"
#              number (--serial TAV0909-090009)    and the device that was there
#   no access  the program may not open the node  "cannot open /dev/ttyACM0: Permission
#              (mode 000, run as nobody or in a    denied" and the node's group
#              user namespace that maps no user)
#
# PROGRAM runs with --port 0 --timeout 1 appended (--timeout 0 for the case
# "silent, no wait": it must still look once; 3 for "lock file") and must
# exit 1, within 60 s.
# Exits 77
# (skipped) outside a private /dev; a case that cannot be set up here is
# reported SKIP and the others still run.  ZELP_VDEV_EMULATOR runs a
# ZELP-VDEV built for another processor, as in vdev-replug.sh.
set -u
if [ "${1-}" != "--vdev" ] || [ $# -lt 3 ]; then
    echo "usage: zelp-ns sh $0 --vdev ZELP-VDEV PROGRAM [ARGS...]" >&2
    exit 2
fi
if [ "${ZELP_PRIVATE_DEV-}" != "1" ]; then
    echo "no private /dev (run through tools/vdev/zelp-ns): skipped" >&2
    exit 77
fi
vdev=$2
shift 2
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0

# The words that run a command without the power to open any file whatever
# its mode: as nobody for the machine's root, else in a user namespace that
# maps no user (the nodes' owner is then a stranger).
drop=""
if [ "$(id -u)" != 0 ]; then
    drop=" "
elif [ "$(tr -s ' ' ' ' </proc/self/uid_map | sed 's/^ //')" = "0 0 4294967295" ]; then
    command -v setpriv >/dev/null && drop="setpriv --reuid=65534 --regid=65534 --clear-groups"
elif unshare --user true 2>/dev/null; then
    drop="unshare --user"
fi

# check NAME TEXT SETUP PROGRAM [ARGS...]: runs PROGRAM under zelp-vdev (with
# the options in $vdev_options, through the words in $run, with --timeout
# ${seconds:-1}) after the shell code SETUP, and expects exit status 1 and TEXT
# on its stderr.  SETUP may start a helper and leave its pid in $holder: it is
# killed afterwards.
check() {
    name=$1 text=$2 setup=$3
    shift 3
    # shellcheck disable=SC2086 # the emulator's words, the options
    ${ZELP_VDEV_EMULATOR-} "$vdev" $vdev_options -- sh -c "holder=; $setup
        timeout 60 $run \"\$@\" --port 0 --timeout ${seconds:-1}; s=\$?
        [ -z \"\$holder\" ] || kill \"\$holder\"
        exit \$s" sh "$@" >"$out" 2>&1
    status=$?
    if [ "$status" -eq 1 ] && grep -q -F -- "$text" "$out"; then
        echo "PASS $name: $(grep -F -- "$text" "$out" | head -1)"
    else
        cat "$out"
        echo "FAIL $name: exit status $status (1 expected), '$text' expected" >&2
        failed=1
    fi
}

run="" vdev_options="--unplugged" check "no node" "/dev/ttyACM0 does not exist" ":" "$@"
run="" vdev_options="--fault silent" check "silent" "did not answer the identity request" ":" "$@"
seconds=0 run="" vdev_options="--fault silent" check "silent, no wait" \
    "did not answer the identity request" ":" "$@"
seconds=1
# The helper locks the node on a descriptor it keeps, then sleeps holding it.
run="" vdev_options="" check "busy" "/dev/ttyACM0 is in use by" '
    ready=$(mktemp -u)
    (exec 9</dev/ttyACM0 && flock -n 9 && touch "$ready" && exec sleep 60) \
        </dev/null >/dev/null 2>&1 &
    holder=$!
    i=0; while [ ! -e "$ready" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    rm -f "$ready"' "$@"

# A lock file in the private lock folder (zelp-ns) whose process runs; the
# reason, the same at every search pass, is said once while the program waits.
seconds=3 run="" vdev_options="" check "lock file" "which holds it with a lock file LCK..ttyACM0" '
    sleep 60 </dev/null >/dev/null 2>&1 &
    holder=$!
    printf "%10d\n" "$holder" >/run/lock/LCK..ttyACM0' "$@"
notes=$(grep -c "^waiting for the device: .*lock file LCK..ttyACM0" "$out")
if [ "$notes" != 1 ]; then
    cat "$out"
    echo "FAIL lock file: the reason was said $notes times while waiting (once expected)" >&2
    failed=1
fi
rm -f /run/lock/LCK..ttyACM0
seconds=1
run="" vdev_options="--fault silent" check "opener" "has it open without a lock" '
    (exec cat /dev/ttyACM0) </dev/null >/dev/null 2>&1 &
    holder=$!
    i=0; while [ ! -e /proc/$holder/fd/3 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done' \
    "$@"
run="" vdev_options="" check "filtered" "USB filter" 'export ZELP_USB_IDS=1209:0001' "$@"
run="" vdev_options="" check "serial" \
    "no device there has serial number TAV0909-090009; found TAV0517-220042 on /dev/ttyACM0" \
    ":" "$@" --serial TAV0909-090009

readable=yes
for word in "$@" ${ZELP_LIBRARY-}; do
    case $word in
    /*) [ -n "$drop" ] && $drop test -r "$word" || readable=no ;;
    esac
done
if [ -z "$drop" ] || [ "$readable" = no ]; then
    echo "SKIP no access: no way to run the program without root's power over files here" \
        "(or it cannot read $* then)"
else
    run="$drop" vdev_options="" check "no access" "cannot open /dev/ttyACM0: Permission denied" \
        'chmod 0 "$(readlink -f /dev/ttyACM0)"' "$@"
    grep -q "group '" "$out" || { cat "$out"; echo "FAIL no access: the group is not named" >&2; failed=1; }
fi
exit $failed
