#!/usr/bin/env bash
# Bounded libFuzzer runs (ASan + UBSan) of every decoder, each from the
# committed corpus in fuzz/corpus/<name>.  ZELP_FUZZ_SECONDS sets the time per
# target (default 40 s).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${ZELP_FUZZ_SECONDS:-40}"

# clang and its runtime libraries (libFuzzer, sanitizers).
apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null

build=build/ci-fuzz
cmake -S . -B "${build}" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZELP_BUILD_FUZZERS=ON -DZELP_BUILD_TESTS=OFF -DZELP_BUILD_TOOLS=OFF -DZELP_WERROR=ON >/dev/null
cmake --build "${build}" --target zelp_fuzzers

status=0
for dir in fuzz/corpus/*/; do
  name=$(basename "${dir}")
  work="${build}/runs/${name}"
  rm -rf "${work}" && mkdir -p "${work}/corpus"
  echo "fuzz_${name}: ${seconds} s"
  # New inputs go to a scratch corpus; the committed one is only read.
  if ! (cd "${work}" && "../../fuzz/fuzz_${name}" -max_total_time="${seconds}" -timeout=10 \
          -print_final_stats=0 corpus "../../../../${dir}" >log 2>&1); then
    echo "fuzz_${name} FAILED:"
    tail -n 40 "${work}/log"
    for crash in "${work}"/crash-* "${work}"/timeout-* "${work}"/leak-*; do
      [ -e "${crash}" ] && { echo "input ${crash}:"; od -An -tx1 "${crash}" | head -n 20; }
    done
    status=1
  else
    grep -E '^#[0-9]+[[:space:]]+DONE' "${work}/log" | tail -n 1 || true
  fi
done
exit ${status}
