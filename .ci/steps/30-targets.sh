#!/usr/bin/env bash
# Cross targets: builds armhf, armel, arm64, i386 and riscv64 with Debian's
# cross compilers and runs the whole test suite of each under its emulator
# (qemu user mode; i386 through the cross sysroot's loader).  The native x86-64
# build is the README's test command (step 10) and is not repeated here.
#
# The five builds run side by side (compiling is most of their time); the
# test runs follow one target at a time, so that each target's test time is
# its own and timing tests do not share the processors with compilers.
#
# Usage: bash .ci/steps/30-targets.sh [target...]   (default: all five)
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(armhf armel arm64 i386 riscv64)
fi

# libc6-i386 and lib32stdc++6: an i386 test program that starts itself
# again (a death test, a helper child) is run by the kernel through the
# host's 32-bit loader, not through the sysroot's.
if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y -qq --no-install-recommends \
        g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-aarch64-linux-gnu g++-i686-linux-gnu \
        g++-riscv64-linux-gnu qemu-user libc6-i386 lib32stdc++6 >/dev/null
fi

logdir=build/targets-logs
mkdir -p "${logdir}"
echo "targets: ${targets[*]} on $(nproc) processors"

# Configure and build every target at once, each on all processors.
declare -A build_pid build_time built
for t in "${targets[@]}"; do
    (
        start=$(date +%s)
        rc=0
        { cmake --preset "${t}" && cmake --build --preset "${t}"; } >"${logdir}/${t}-build.log" 2>&1 || rc=$?
        echo "$(( $(date +%s) - start ))" >"${logdir}/${t}-build.time"
        exit ${rc}
    ) &
    build_pid[${t}]=$!
done

status=0
summary=()
for t in "${targets[@]}"; do
    if wait "${build_pid[${t}]}"; then
        build_time[${t}]=$(cat "${logdir}/${t}-build.time")
        built[${t}]=1
        echo "::: ${t}: configure and build passed in ${build_time[${t}]} s"
    else
        build_time[${t}]=$(cat "${logdir}/${t}-build.time" 2>/dev/null || echo "?")
        echo "::: ${t}: configure and build FAILED after ${build_time[${t}]} s:"
        if grep -q -e '^FAILED: ' -e 'CMake Error' "${logdir}/${t}-build.log"; then
            sed -n '/^FAILED: \|CMake Error/,$p' "${logdir}/${t}-build.log" | head -n 80
        else
            tail -n 40 "${logdir}/${t}-build.log"
        fi
        summary+=("${t}: build FAILED (${build_time[${t}]} s)")
        status=1
    fi
done

for t in "${targets[@]}"; do
    if [ -z "${built[${t}]-}" ]; then
        continue
    fi
    echo "::: ${t}: tests"
    start=$(date +%s)
    rc=0
    ctest --preset "${t}" >"${logdir}/${t}-test.log" 2>&1 || rc=$?
    elapsed=$(( $(date +%s) - start ))
    # Failures with their output, then CTest's summary.
    sed -n '/tests passed\|tests failed/,$p' "${logdir}/${t}-test.log"
    if [ ${rc} -eq 0 ]; then
        echo "::: ${t}: tests passed in ${elapsed} s"
        summary+=("${t}: build ${build_time[${t}]} s, tests ${elapsed} s, passed")
    else
        echo "::: ${t}: tests FAILED after ${elapsed} s; output of the failed tests:"
        grep -E -B2 -A40 '\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Subprocess aborted' \
            "${logdir}/${t}-test.log" | head -n 400 || true
        summary+=("${t}: build ${build_time[${t}]} s, tests ${elapsed} s, FAILED")
        status=1
    fi
done

echo "::: targets summary ($(nproc) processors)"
printf '  %s\n' "${summary[@]}"
exit ${status}
