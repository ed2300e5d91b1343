#!/usr/bin/env bash
# A short plug-cycle soak on the real kernel driver (about two minutes on two
# cores): inside the kernel test VM, UDC unbind/bind cycles and carrier drops
# under two application threads, with the leak table and the latency
# distributions (tests/soak/kernel_soak.cpp).  Longer runs: see the README.
# Where the VM cannot run it reports SKIPPED, never passed.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

if [[ "$(uname -m)" != "x86_64" ]]; then
  echo "soak-kernel: SKIPPED (the VM needs an x86-64 host, this is $(uname -m))"
  exit 0
fi
if ! apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static kmod >/dev/null; then
  echo "soak-kernel: SKIPPED (qemu-system-x86, busybox-static or kmod could not be installed)"
  exit 0
fi

build=build/kernel
cmake -S . -B "${build}" -G Ninja -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp zelp_kernel_soak >/dev/null

set +e
for attempt in 1 2; do
  timeout -k 15 420 tests/kernel/run --build-dir "${build}" --timeout 400 -- \
    "${build}/tests/soak/zelp_kernel_soak" --cycles 12 --checkpoint-every 6 \
    --seed "${ZELP_SOAK_SEED:-1}"
  status=$?
  # 125: the VM handed back no status (its plumbing, not a result): boot once more.
  [[ ${status} -eq 125 && ${attempt} -eq 1 ]] || break
  echo "soak-kernel: the VM gave no status; booting once more"
done
set -e
if [[ ${status} -eq 77 ]]; then
  echo "soak-kernel: SKIPPED (the VM cannot run on this machine; see above)"
  exit 0
fi
exit ${status}
