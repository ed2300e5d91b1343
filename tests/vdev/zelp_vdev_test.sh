#!/bin/sh
# Checks of the zelp-vdev tool:
#   usage: zelp_vdev_test.sh PATH/TO/zelp-vdev [EMULATOR [ARGS...]]
# With an emulator (a tool built for another processor, run under qemu-user
# or a cross sysroot's loader), each run of the tool goes through the
# zelp-ns beside it and then the emulator: the tool finds the private /dev
# already made and does not start itself again through zelp-ns, which could
# not run a foreign executable.
# Exit 77 (skipped) where no private /dev can be made.
tool=$1
shift
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# Writes to file $1 a script that runs "$@" followed by its own arguments.
runner() {
    out=$1
    shift
    {
        echo '#!/bin/sh'
        printf 'exec'
        for a in "$@"; do
            printf " '%s'" "$(printf '%s' "$a" | sed "s/'/'\\\\''/g")"
        done
        echo ' "$@"'
    } >"$out" && chmod 755 "$out"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ns=$(dirname "$tool")/zelp-ns
if [ $# -gt 0 ]; then
    runner "$tmp/zelp-vdev" "$ns" "$@" "$tool"
    run=$tmp/zelp-vdev
else
    run=$tool
fi

"$run" --help | grep -q 'SIGUSR1' || fail "--help"
"$run" >/dev/null 2>&1; [ $? -eq 2 ] || fail "no CMD should be a usage error (2)"
"$run" --fault nonsense -- true 2>/dev/null; [ $? -eq 2 ] || fail "bad --fault accepted"

if ! "$run" -- true 2>/dev/null; then
    echo "no private /dev here; skipping"
    exit 77
fi

# Identity request in, identity block out, as a shell would do it.
ask='exec 3<>"$ZELP_VDEV_NODE"; printf "\022\125\252\000\000" >&3; head -c 64 <&3 | od -An -tx1 | tr -s " \n" "  "'
out=$("$run" -- sh -c "$ask")
case "$out" in
*" 54 41 56 05 11 16 00 2a 03 01 02 "*) ;;
*) fail "default identity answer: '$out'" ;;
esac

id=$(printf '%02x' $(seq 0 63) | sed 's/^\(.\{10\}\)....../\1544156/')
out=$("$run" --node 7 --identity "$id" -- sh -c "[ \"\$ZELP_VDEV_NODE\" = /dev/ttyACM7 ] || exit 9; $ask")
case "$out" in
" 00 01 02 03 04 54 41 56 08 09 "*) ;;
*) fail "--node/--identity answer: '$out'" ;;
esac

# The reading request.
out=$("$run" --reading "14 0a 0b" -- sh -c 'exec 3<>/dev/ttyACM0; printf "\024" >&3; head -c 3 <&3 | od -An -tx1')
[ "$(echo $out)" = "14 0a 0b" ] || fail "--reading answer: '$out'"

# Exit status passes through; the nodes exist only inside.
"$run" -- sh -c 'exit 33'; [ $? -eq 33 ] || fail "exit status"
"$run" --foreign 2,3 -- sh -c 'ls /dev/ttyACM* | tr "\n" " "' >"${TMPDIR:-/tmp}/zelp-vdev.$$"
[ "$(cat "${TMPDIR:-/tmp}/zelp-vdev.$$")" = "/dev/ttyACM0 /dev/ttyACM2 /dev/ttyACM3 " ] ||
    fail "nodes with --foreign: $(cat "${TMPDIR:-/tmp}/zelp-vdev.$$")"
rm -f "${TMPDIR:-/tmp}/zelp-vdev.$$"
[ ! -L /dev/ttyACM7 ] || fail "node leaked into the machine's /dev"

# SIGUSR1 unplugs (the node goes, an open port hangs up), SIGUSR2 plugs in.
"$run" -- sh -c '
    exec 3<>/dev/ttyACM0
    kill -USR1 $ZELP_VDEV_PID
    i=0; while [ -e /dev/ttyACM0 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
    [ ! -e /dev/ttyACM0 ] || exit 1
    if head -c 1 <&3 >/dev/null 2>&1; then :; fi     # returns at once after hang-up
    kill -USR2 $ZELP_VDEV_PID
    i=0; while [ ! -e /dev/ttyACM0 ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
    exec 4<>/dev/ttyACM0 || exit 2
    printf "\024" >&4
    [ "$(head -c 1 <&4 | od -An -tx1 | tr -d " ")" = 14 ] || exit 3
' || fail "unplug/replug by signal (check $?)"

"$run" --unplugged -- sh -c '[ ! -e /dev/ttyACM0 ]' || fail "--unplugged"

# As an ordinary user, when we are root and may switch (the tool finds zelp-ns
# beside itself; under an emulator, the copy of zelp-ns runs it).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && [ -x "$ns" ]; then
    copy=$(mktemp -d)
    cp "$tool" "$ns" "$copy/" && chmod 755 "$copy" "$copy/zelp-vdev" "$copy/zelp-ns"
    user=$copy/zelp-vdev
    if [ $# -gt 0 ]; then
        runner "$copy/run" "$copy/zelp-ns" "$@" "$copy/zelp-vdev"
        user=$copy/run
    fi
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$user" -- sh -c "$ask" 2>&1)
    rm -rf "$copy"
    case "$out" in
    *" 54 41 56 05 11 16 00 2a 03 01 02 "*) ;;
    *"zelp-ns: "*) echo "note: user namespaces not available to an ordinary user here" ;;
    *) fail "as an ordinary user: '$out'" ;;
    esac
fi

[ $fails -eq 0 ] && echo "zelp-vdev: all checks passed"
[ $fails -eq 0 ]
