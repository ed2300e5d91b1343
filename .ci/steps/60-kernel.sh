#!/usr/bin/env bash
# The library on the real kernel driver: boots Debian's kernel under qemu
# (emulation, no KVM), where a USB gadget on the dummy host controller is the
# device behind a real /dev/ttyACM0, and runs the kernel tests there.  On a
# machine that cannot run the VM the step reports SKIPPED, never passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

if [[ "$(uname -m)" != "x86_64" ]]; then
  echo "kernel: SKIPPED (the VM needs an x86-64 host, this is $(uname -m))"
  exit 0
fi
if ! apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static kmod >/dev/null; then
  echo "kernel: SKIPPED (qemu-system-x86, busybox-static or kmod could not be installed)"
  exit 0
fi
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "kernel: SKIPPED (no qemu-system-x86_64)"
  exit 0
fi

build=build/kernel
cmake -S . -B "${build}" -G Ninja -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp zelp-cli kernel_tests

# One boot runs everything; the whole boot is bounded.
set +e
for attempt in 1 2; do
  timeout -k 15 600 tests/kernel/run --build-dir "${build}" --timeout 540 -- \
    tests/kernel/suite.sh "${build}"
  status=$?
  # 125: the VM came up but handed back no status (seen once on a loaded
  # machine: the guest did not see the scratch share).  That is the VM
  # plumbing, not a test result: boot once more and say so.
  [[ ${status} -eq 125 && ${attempt} -eq 1 ]] || break
  echo "kernel: the VM gave no status; booting once more"
done
set -e
if [[ ${status} -eq 77 ]]; then
  echo "kernel: SKIPPED (the VM cannot run on this machine; see above)"
  exit 0
fi
exit ${status}
