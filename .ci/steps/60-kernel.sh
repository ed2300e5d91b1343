#!/usr/bin/env bash
# The library on the real kernel driver: boots Debian's kernel under qemu
# (emulation, no KVM), where a USB gadget on the dummy host controller is the
# device behind a real /dev/ttyACM0, and runs the kernel tests there.  On a
# machine that cannot run the VM the step reports SKIPPED, never passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib/vm.sh
vm_prepare kernel

build=build/kernel
cmake -S . -B "${build}" -G Ninja -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp zelp-cli kernel_tests

# One boot runs everything; the whole boot is bounded.  (A 125 once, seen
# on a loaded machine: the guest did not see the scratch share.)
vm_run kernel timeout -k 15 600 tests/kernel/run --build-dir "${build}" --timeout 540 -- \
  tests/kernel/suite.sh "${build}"
