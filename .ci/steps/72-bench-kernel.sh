#!/usr/bin/env bash
# A smoke run of the benchmarks on the real kernel driver: inside the kernel
# test VM, one raw exchange on /dev/ttyACM0 through the library, by hand and
# through libserialport (bench/kernel/run-kernel-bench, 300 exchanges each),
# then three presence cycles (unplug, plug-in, carrier drop).  Figures are
# not asserted; it fails only when a program cannot run at all.  Where the
# VM cannot run it reports SKIPPED.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

if [[ "$(uname -m)" != "x86_64" ]]; then
  echo "bench-kernel: SKIPPED (the VM needs an x86-64 host, this is $(uname -m))"
  exit 0
fi
if ! apt-get install -y -qq --no-install-recommends qemu-system-x86 busybox-static kmod \
       libserialport-dev pkg-config >/dev/null; then
  echo "bench-kernel: SKIPPED (the VM's packages or libserialport-dev could not be installed)"
  exit 0
fi

build=build/ci-bench-kernel
set +e
for attempt in 1 2; do
  timeout -k 15 420 bench/kernel/run-kernel-bench --build-dir "${build}" --iterations 300 \
    --presence-cycles 3 --out "${build}/kernel.json"
  status=$?
  # 125: the VM handed back no status (its plumbing, not a result): boot once more.
  [[ ${status} -eq 125 && ${attempt} -eq 1 ]] || break
  echo "bench-kernel: the VM gave no status; booting once more"
done
set -e
if [[ ${status} -eq 77 ]]; then
  echo "bench-kernel: SKIPPED (the VM cannot run on this machine; see above)"
  exit 0
fi
exit ${status}
