#!/usr/bin/env bash
# A smoke run of the benchmarks (about a minute): every benchmark runs with
# few iterations and short windows inside the private /dev, the report is
# drawn into the build directory.  Figures are not asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."
apt-get install -y -qq --no-install-recommends \
  libbenchmark-dev python3-matplotlib python3-serial >/dev/null
if ! tools/vdev/zelp-ns sh -c '[ "${ZELP_PRIVATE_DEV:-}" = 1 ]' 2>/dev/null; then
  echo "bench skipped: no private /dev on this machine"
  exit 0
fi
timeout 600 /usr/bin/python3 bench/report.py --quick --build-dir build/ci-bench
