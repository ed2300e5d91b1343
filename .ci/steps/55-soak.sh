#!/usr/bin/env bash
# A short plug-cycle soak of the release build (about two minutes): plug and
# unplug cycles under application threads and library restarts, with the
# closing table.  Longer runs: see tests/soak/CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/ci-soak
cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp_soak >/dev/null
status=0
timeout 240 tools/vdev/zelp-ns "${build}/tests/soak/zelp_soak" --cycles 1000 --seconds 110 \
  --checkpoint-every 10 --seed "${ZELP_SOAK_SEED:-1}" || status=$?
if [ ${status} -eq 77 ]; then
  echo "soak skipped: no private /dev on this machine"
  exit 0
fi
exit ${status}
