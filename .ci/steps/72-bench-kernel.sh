#!/usr/bin/env bash
# A smoke run of the benchmarks on the real kernel driver: inside the kernel
# test VM, one raw exchange on /dev/ttyACM0 through the library, by hand and
# through libserialport (bench/kernel/run-kernel-bench, 300 exchanges each),
# then three presence cycles (unplug, plug-in, carrier drop).  Figures are
# not asserted; it fails only when a program cannot run at all.  Where the
# VM cannot run it reports SKIPPED.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/vm.sh
vm_prepare bench-kernel libserialport-dev pkg-config

build=build/ci-bench-kernel
vm_run bench-kernel timeout -k 15 420 bench/kernel/run-kernel-bench --build-dir "${build}" \
  --iterations 300 --presence-cycles 3 --out "${build}/kernel.json"
