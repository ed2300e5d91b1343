#!/usr/bin/env bash
# Static analysis: clang-tidy (checks in .clang-tidy) and cppcheck.  Any
# finding in the library (src/, include/) fails the step; findings in the
# tools are listed for their owners but do not fail it.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
for tool in clang clang-tidy cppcheck; do
  command -v "${tool}" >/dev/null || need+=("${tool}")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# A clang configuration gives clang-tidy a compile database with clang's own
# flags; nothing is built.
build=build/ci-analysis
cmake -S . -B "${build}" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZELP_BUILD_TESTS=OFF -DZELP_BUILD_TOOLS=ON >/dev/null

# Files that the build compiles (only those are in the database).
compiled() {
  find "$@" -name '*.cpp' 2>/dev/null | sort | while read -r f; do
    if grep -q "\"file\": \".*/${f}\"" "${build}/compile_commands.json"; then echo "${f}"; fi
  done
}

tidy() {
  local log=$1
  shift
  : >"${log}"
  xargs -r -P "$(nproc)" -n 4 clang-tidy -p "${build}" --quiet "$@" 2>&1 |
    grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' |
    tee -a "${log}" || true
  ! grep -q -E 'warning:|error:' "${log}"
}

# cppcheck: unusedFunction is off because every building block is exported
# for applications; ReadTextLine's end pointer is not const because its
# exported signature is fixed.
cppcheck_run() {
  cppcheck --quiet --error-exitcode=1 --std=c++17 --language=c++ --inline-suppr \
    --enable=warning,style,performance,portability \
    --suppress=missingIncludeSystem \
    --suppress=constParameter:src/Utils.cpp \
    -I include -I src -I tools/vdev/include "$@"
}

status=0
echo "clang-tidy: library"
compiled src | tidy "${build}/clang-tidy-src.log" || { echo "clang-tidy: findings in src/"; status=1; }
echo "cppcheck: library"
cppcheck_run src || { echo "cppcheck: findings in src/"; status=1; }

# The tools read their environment and options on the main thread before any
# other thread starts: concurrency-mt-unsafe has nothing to find there.
echo "clang-tidy: tools (listed, not failing)"
compiled tools | tidy "${build}/clang-tidy-tools.log" --checks=-concurrency-mt-unsafe ||
  echo "clang-tidy: $(grep -c -E 'warning:|error:' "${build}/clang-tidy-tools.log") findings in tools/"
echo "cppcheck: tools (listed, not failing)"
cppcheck_run tools || echo "cppcheck: findings in tools/"

[ ${status} -eq 0 ] && echo "library static analysis clean"
exit ${status}
