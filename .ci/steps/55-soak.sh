#!/usr/bin/env bash
# Short soaks of the release build (about three minutes): plug and unplug
# cycles under application threads and library restarts, with the closing
# table; then zelpd through 60 unplug cycles with its crowd of watchers and
# passing clients.  Longer runs: see the README.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/ci-soak
cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp_soak zelpd_soak >/dev/null
# Each soak exits 77 when it finds no private /dev (nothing run).
run() {
  local status=0
  "$@" || status=$?
  if [ ${status} -eq 77 ]; then
    echo "soak skipped: no private /dev on this machine"
    return 0
  fi
  return ${status}
}
status=0
run timeout 240 tools/vdev/zelp-ns "${build}/tests/soak/zelp_soak" --cycles 1000 --seconds 110 \
  --checkpoint-every 10 --seed "${ZELP_SOAK_SEED:-1}" || status=1
run timeout -k 10 180 tools/vdev/zelp-ns "${build}/tests/soak/zelpd_soak" --cycles 60 \
  --checkpoint-every 20 --seed "${ZELP_SOAK_SEED:-1}" || status=1
exit ${status}
