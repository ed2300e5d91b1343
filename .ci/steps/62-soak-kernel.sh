#!/usr/bin/env bash
# A short plug-cycle soak on the real kernel driver (about two minutes on two
# cores): inside the kernel test VM, UDC unbind/bind cycles and carrier drops
# under two application threads, with the leak table and the latency
# distributions (tests/soak/kernel_soak.cpp).  Longer runs: see the README.
# Where the VM cannot run it reports SKIPPED, never passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/vm.sh
vm_prepare soak-kernel

build=build/kernel
cmake -S . -B "${build}" -G Ninja -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp zelp_kernel_soak >/dev/null

vm_run soak-kernel timeout -k 15 420 tests/kernel/run --build-dir "${build}" --timeout 400 -- \
  "${build}/tests/soak/zelp_kernel_soak" --cycles 12 --checkpoint-every 6 \
  --seed "${ZELP_SOAK_SEED:-1}"
