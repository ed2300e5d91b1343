#!/usr/bin/env bash
# The README runs top to bottom: every command of it, as written, from a
# fresh clone, as root and as an ordinary user (uid 65534, with a HOME of its
# own), through .ci/readme-run.  Blocks that need sudo, a VM, hardware or
# hours say SKIPPED and why.  Then, without GoogleTest's sources: the
# configure succeeds and says the tests are off, the README's test command
# (the default workflow) builds everything and then fails, saying why, and
# the demo and the install work.  Last, the LICENSE and the packages'
# copyright file carry the same terms.
# About 4 minutes on 2 processors (fresh builds of the library, the tools and
# the examples; no test suite).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -eq 0 ]; then
  apt-get install -y -qq --no-install-recommends git pkg-config util-linux >/dev/null
fi

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# The README's device commands need a private /dev; without one they are
# skipped, with the reason.
readme_args=()
if ! tools/vdev/zelp-ns sh -c 'test "${ZELP_PRIVATE_DEV-}" = 1' 2>/dev/null; then
  readme_args=(--no-private-dev "no private /dev on this machine (see zelp-ns)")
fi

# clone DIR: a fresh clone of this commit, with a HOME beside it.
clone() {
  git clone -q --no-hardlinks "$src" "$1/libzelp"
  git -C "$1/libzelp" checkout -q "$(git -C "$src" rev-parse HEAD)"
  mkdir -p "$1/home"
}

status=0
summary=()

echo "--- README as root"
clone "$work/root"
start=$(date +%s)
if (cd "$work/root/libzelp" && env HOME="$work/root/home" .ci/readme-run "${readme_args[@]}" README.md); then
  summary+=("README as root: passed in $(( $(date +%s) - start )) s")
else
  summary+=("README as root: FAILED after $(( $(date +%s) - start )) s")
  status=1
fi

echo "--- README as an ordinary user (uid 65534)"
if [ "$(id -u)" -ne 0 ]; then
  summary+=("README as an ordinary user: SKIPPED (this step runs as an ordinary user already)")
elif ! command -v setpriv >/dev/null; then
  summary+=("README as an ordinary user: SKIPPED (no setpriv)")
else
  clone "$work/user"
  chown -R 65534:65534 "$work/user"
  start=$(date +%s)
  user_args=("${readme_args[@]}")
  if [ ${#user_args[@]} -eq 0 ] &&
     ! setpriv --reuid=65534 --regid=65534 --clear-groups \
         "$work/user/libzelp/tools/vdev/zelp-ns" sh -c 'test "${ZELP_PRIVATE_DEV-}" = 1' 2>/dev/null; then
    user_args=(--no-private-dev "no private /dev for an ordinary user here (no user namespaces)")
  fi
  if (cd "$work/user/libzelp" &&
      setpriv --reuid=65534 --regid=65534 --clear-groups \
        env -i HOME="$work/user/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        .ci/readme-run "${user_args[@]}" README.md); then
    summary+=("README as an ordinary user: passed in $(( $(date +%s) - start )) s")
  else
    summary+=("README as an ordinary user: FAILED after $(( $(date +%s) - start )) s")
    status=1
  fi
fi

echo "--- without GoogleTest's sources: configure, the test command, demo and install"
start=$(date +%s)
clone "$work/no-gtest"
nogtest=$work/no-gtest/libzelp/build/default
reason="zelp: tests are off: no GoogleTest sources in /nonexistent"
if (
  set -e
  cd "$work/no-gtest/libzelp"
  cmake --preset default -DZELP_GTEST_SOURCE_DIR=/nonexistent >"$work/no-gtest.log" 2>&1 ||
    { cat "$work/no-gtest.log"; exit 1; }
  grep -F "$reason" "$work/no-gtest.log"
  grep -q -F "googletest" "$work/no-gtest.log"
  # The README's test command must fail and say why, not pass on no tests.
  if cmake --workflow --preset default >"$work/no-gtest-workflow.log" 2>&1; then
    tail -20 "$work/no-gtest-workflow.log"
    echo "FAIL: the test command passed without GoogleTest" >&2
    exit 1
  fi
  sed -n '/test preset/,$p' "$work/no-gtest-workflow.log" >"$work/no-gtest-test.log"
  if ! grep -F "$reason" "$work/no-gtest-test.log" ||
     ! grep -F "No tests were found" "$work/no-gtest-test.log"; then
    cat "$work/no-gtest-workflow.log"
    echo "FAIL: the test command does not say why it found no tests" >&2
    exit 1
  fi
  if [ ${#readme_args[@]} -eq 0 ]; then
    cmake --build "$nogtest" --target demo
  else
    cmake --build "$nogtest" --target zelp-cli zelp-vdev
  fi
  cmake --build "$nogtest"
  cmake --install "$nogtest" --prefix "$work/no-gtest-prefix" >/dev/null
  "$work/no-gtest-prefix/bin/zelp" --version
); then
  summary+=("without GoogleTest: configure, the failing test command, demo and install passed in $(( $(date +%s) - start )) s")
else
  summary+=("without GoogleTest: FAILED")
  status=1
fi

echo "--- LICENSE and the packages' copyright file"
words() { tr -s ' \n' '\n\n' | grep -v -x -e '' -e '\.'; }
if diff <(sed -n '/^Permission/,$p' LICENSE | words) \
        <(sed -n '/^ Permission/,$p' packaging/debian/copyright | words) >/dev/null &&
   grep -q "^Copyright (c) .* the libzelp developers$" LICENSE &&
   grep -q "^Copyright: .* the libzelp developers$" packaging/debian/copyright; then
  summary+=("licence: LICENSE and packaging/debian/copyright agree")
else
  summary+=("licence: LICENSE and packaging/debian/copyright DIFFER")
  status=1
fi

echo "::: readme summary ($(nproc) processors)"
printf '  %s\n' "${summary[@]}"
exit ${status}
