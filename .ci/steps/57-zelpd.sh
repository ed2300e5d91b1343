#!/usr/bin/env bash
# zelpd, the daemon, with everything its tests use: the protocol and limits
# on the virtual device (100 watchers, 10,000 clients coming and going,
# SIGTERM with 100 clients, socket activation), and its metrics read back by
# promtool and by a real Prometheus server that the test starts itself
# (Debian's prometheus package; here it must run, not skip).  Its runs under
# AddressSanitizer (leaks) and ThreadSanitizer are in step 20; its test on the
# real driver in the kernel VM is in step 60.  About 3 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends \
  nlohmann-json3-dev libmicrohttpd-dev prometheus python3 util-linux >/dev/null

build=build/ci-zelpd
cmake -S . -B "${build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelpd zelpd_unit_test zelpd_test zelp-vdev
test -x "${build}/tools/zelpd/zelpd" || { echo "zelpd was not built" >&2; exit 1; }
cd "${build}"
ZELPD_REQUIRE_PROMETHEUS=1 ctest -L zelpd --output-on-failure -j 2
