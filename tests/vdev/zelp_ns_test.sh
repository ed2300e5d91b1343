#!/bin/sh
# Checks of the private-/dev launcher: usage: zelp_ns_test.sh PATH/TO/zelp-ns
# Exit 77 (skipped) where no private /dev can be made at all.
ns=$1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

if ! "$ns" sh -c '[ "${ZELP_PRIVATE_DEV-}" = 1 ]' 2>/dev/null; then
    echo "no private /dev here; skipping"
    exit 77
fi

# The exit status of CMD passes through, also for a signal death.
"$ns" sh -c 'exit 42'; [ $? -eq 42 ] || fail "exit status not passed through"
("$ns" sh -c 'kill -TERM $$') 2>/dev/null; [ $? -eq 143 ] || fail "signal death not passed through"
"$ns" -- true || fail "-- before CMD"
"$ns" >/dev/null 2>&1; [ $? -eq 2 ] || fail "no CMD should be a usage error"

# The new /dev holds exactly the expected entries, and they work.
got=$("$ns" sh -c 'ls -A /dev | tr "\n" " "')
want="fd full null ptmx pts random shm stderr stdin stdout tty urandom zero "
[ "$got" = "$want" ] || fail "/dev holds '$got', wanted '$want'"
"$ns" sh -c '
    [ -L /dev/ptmx ] && [ "$(readlink /dev/ptmx)" = pts/ptmx ] || exit 1
    [ -c /dev/pts/ptmx ] || exit 2
    [ -z "$(ls /dev/pts | grep -v ptmx)" ] || exit 3   # a fresh devpts instance
    echo x >/dev/null || exit 4
    [ "$(head -c 3 /dev/zero | od -An -tx1 | tr -d " ")" = 000000 ] || exit 5
    [ -d /dev/shm ] && : >/dev/shm/probe || exit 6
    [ "$(readlink /dev/fd)" = /proc/self/fd ] || exit 7
    [ -d /tmp ] || exit 8
' || fail "private /dev content (check $?)"

# Nodes made inside stay inside.
name=ttyACM$$
"$ns" sh -c "[ \"\$ZELP_PRIVATE_DEV\" = 1 ] && ln -s /dev/null /dev/$name && [ -e /dev/$name ]" ||
    fail "cannot create a node inside"
[ ! -e "/dev/$name" ] && [ ! -L "/dev/$name" ] || fail "node leaked into the machine's /dev"

# Lock files written inside stay inside; the lock folders start empty and
# sticky, like the machine's.
lock=LCK..zelpns$$
"$ns" sh -c "[ -z \"\$(ls -A /run/lock)\" ] && [ \"\$(stat -c %a /run/lock)\" = 1777 ] &&
    : >/run/lock/$lock && [ -e /var/lock/$lock ] || [ ! -d /var/lock ]" ||
    fail "private lock folder"
[ ! -e "/run/lock/$lock" ] && [ ! -e "/var/lock/$lock" ] || fail "lock file leaked into the machine's lock folder"

# Nested use (a tool that re-enters zelp-ns) works.
"$ns" "$ns" sh -c '[ "$ZELP_PRIVATE_DEV" = 1 ] && [ -L /dev/ptmx ]' || fail "nested zelp-ns"

# Where unshare is refused: one line on stderr, CMD still runs, without the
# variable, exit status intact.
fake=$(mktemp -d)
printf '#!/bin/sh\necho "unshare: Operation not permitted" >&2\nexit 1\n' >"$fake/unshare"
chmod +x "$fake/unshare"
err=$(PATH="$fake:$PATH" ZELP_PRIVATE_DEV=1 "$ns" sh -c 'echo "${ZELP_PRIVATE_DEV-unset}" >&2; exit 3' 2>&1)
st=$?
rm -rf "$fake"
[ $st -eq 3 ] || fail "fallback exit status $st"
[ "$(printf '%s\n' "$err" | tail -n 1)" = unset ] || fail "fallback kept ZELP_PRIVATE_DEV"
[ "$(printf '%s\n' "$err" | grep -c '^zelp-ns: ')" -eq 1 ] || fail "fallback message: $err"

# As an ordinary user (user namespace), when we are root and may switch.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    copy=$(mktemp -d)
    cp "$ns" "$copy/zelp-ns" && chmod 755 "$copy" "$copy/zelp-ns"
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$copy/zelp-ns" sh -c 'echo "${ZELP_PRIVATE_DEV-unset} $(ls -A /dev | wc -l)"; exit 5' 2>&1)
    st=$?
    rm -rf "$copy"
    case "$out" in
    "1 13") [ $st -eq 5 ] || fail "user: exit status $st" ;;
    *"zelp-ns: "*) echo "note: user namespaces not available to an ordinary user here: $out" ;;
    *) fail "user: unexpected output '$out' (status $st)" ;;
    esac
fi

[ $fails -eq 0 ] && echo "zelp-ns: all checks passed"
[ $fails -eq 0 ]
