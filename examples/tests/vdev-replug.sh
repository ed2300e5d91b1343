#!/bin/sh
# Runs an example program under zelp-vdev and unplugs and replugs the virtual
# device while it runs:
#
#   zelp-vdev -- sh examples/tests/vdev-replug.sh PROGRAM [ARGS...]
#
# or, from a test runner that has started it through zelp-ns (exits 77,
# skipped, when there is no private /dev):
#
#   zelp-ns sh examples/tests/vdev-replug.sh --vdev ZELP-VDEV PROGRAM [ARGS...]
#
# A ZELP-VDEV built for another processor is run through the command in
# ZELP_VDEV_EMULATOR (split into words: the emulator and its options); the
# program's own emulator goes before PROGRAM.
#
# The program must print the identity ("serial number: TAV0517-220042") and
# "reading 3:" for each connection, "unplugged" after the unplug, and exit 0
# after its second connection.  Every step waits on the program's output, at
# most STEP_TIMEOUT seconds (default 60).
set -u
if [ "${1-}" = "--vdev" ]; then
    if [ "${ZELP_PRIVATE_DEV-}" != "1" ]; then
        echo "no private /dev (run through tools/vdev/zelp-ns): skipped" >&2
        exit 77
    fi
    vdev=$2
    shift 2
    # shellcheck disable=SC2086 # the emulator's words
    exec ${ZELP_VDEV_EMULATOR-} "$vdev" -- sh "$0" "$@"
fi
: "${ZELP_VDEV_PID:?run this under zelp-vdev}"
timeout=${STEP_TIMEOUT:-60}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$@" >"$out" 2>&1 &
pid=$!

# wait_for TEXT COUNT: until TEXT has appeared COUNT times in the output.
wait_for() {
    i=0
    while [ "$(grep -c -F -- "$1" "$out")" -lt "$2" ]; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$i" -ge $((timeout * 10)) ]; then
            cat "$out"
            echo "FAIL: waiting for $2 x '$1'" >&2
            kill "$pid" 2>/dev/null
            exit 1
        fi
        sleep 0.1
        i=$((i + 1))
    done
}

wait_for "serial number: TAV0517-220042" 1
wait_for "reading 3:" 1
kill -USR1 "$ZELP_VDEV_PID"
wait_for "unplugged" 1
kill -USR2 "$ZELP_VDEV_PID"
wait_for "serial number: TAV0517-220042" 2
wait_for "reading 3:" 2
wait "$pid"
status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
    echo "FAIL: exit status $status" >&2
    exit 1
fi
if grep -q "no reading" "$out"; then
    echo "FAIL: a reading failed while the device was connected" >&2
    exit 1
fi
echo "PASS: $*"
