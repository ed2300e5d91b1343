#!/bin/sh
# Run by CTest after the tests (CTEST_CUSTOM_POST_TEST, see CMakeLists.txt
# here): reads the JUnit file of the run and says how many tests were
# skipped and why, so that a run that skipped the device tests does not end
# on "100% tests passed" alone.
#
#   skip_summary.sh JUNIT-FILE
#
# Prints nothing when no test was skipped or the run wrote no JUnit file
# (ctest without the project's test presets).  Always exits 0: it only
# reports.
junit=$1
[ -r "$junit" ] || exit 0

# Why this machine gives no private /dev: what unshare says, and the usual
# switches that turn user namespaces off.
no_private_dev_why() {
    if ! command -v unshare >/dev/null 2>&1; then
        echo "unshare (util-linux) is not installed"
        return
    fi
    if [ "$(id -u)" = 0 ]; then
        if err=$(unshare --mount --propagation private true 2>&1); then
            echo "zelp-ns could not build it; see the output of a skipped test"
        else
            echo "mount namespaces are not allowed here: ${err:-unshare --mount failed}"
        fi
        return
    fi
    if err=$(unshare --user --map-root-user --mount true 2>&1); then
        echo "zelp-ns could not build it; see the output of a skipped test"
        return
    fi
    for switch in kernel/unprivileged_userns_clone user/max_user_namespaces; do
        if [ "$(cat "/proc/sys/$switch" 2>/dev/null)" = 0 ]; then
            echo "user namespaces are not allowed here: $(echo "$switch" | tr / .) = 0"
            return
        fi
    done
    if [ "$(cat /proc/sys/kernel/apparmor_restrict_unprivileged_userns 2>/dev/null)" = 1 ]; then
        echo "user namespaces are not allowed here: AppArmor restricts them" \
            "(kernel.apparmor_restrict_unprivileged_userns = 1)"
        return
    fi
    echo "user namespaces are not allowed here: ${err:-unshare --user failed}"
}

# One reason a line for every skipped test: a GoogleTest skip's message (the
# line after "...: Skipped"), else the last line the test printed that is not
# zelp-ns's own note.
reasons=$(awk '
    function unescape(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
        gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
        return s
    }
    /<testcase / { skipped = 0; inout = 0; gtest = ""; last = ""; next_is_reason = 0 }
    /<skipped/ { skipped = 1 }
    {
        line = $0
        if (line ~ /<system-out>/) { inout = 1; sub(/.*<system-out>/, "", line) }
        if (inout) {
            done = line ~ /<\/system-out>/
            sub(/<\/system-out>.*/, "", line)
            if (next_is_reason) { if (gtest == "") gtest = line; next_is_reason = 0 }
            if (line ~ /: Skipped$/) next_is_reason = 1
            if (line != "" && line !~ /^zelp-ns: /) last = line
            if (done) inout = 0
        }
    }
    /<\/testcase>/ {
        if (skipped) {
            reason = gtest != "" ? gtest : last
            if (reason == "") reason = "(no reason given)"
            print unescape(reason)
        }
    }' "$junit")
[ -n "$reasons" ] || exit 0

echo
device=$(printf '%s\n' "$reasons" | grep -c '^no private /dev')
if [ "$device" -gt 0 ]; then
    echo "$device device tests SKIPPED: no private /dev ($(no_private_dev_why))"
fi
printf '%s\n' "$reasons" | grep -v '^no private /dev' | sort | uniq -c |
    while read -r count reason; do
        [ "$count" = 1 ] && tests=test || tests=tests
        echo "$count $tests SKIPPED: $reason"
    done
exit 0
