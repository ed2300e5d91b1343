#!/usr/bin/env bash
# What a user of libzelp meets: the reference builds without warnings; an
# install is found by find_package and by pkg-config; the examples built
# against it run on a virtual device through unplug and replug; the Python
# binding's tests pass; the Debian packages pass lintian, install with dpkg -i,
# the examples as libzelp-dev ships them build (and pass their own tests),
# and the C and Python examples work against them.  The packages are removed
# again at the end, also when a check fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
export DEBIAN_FRONTEND=noninteractive

apt-get install -y -qq --no-install-recommends \
  doxygen lintian python3-pytest python3-pytest-asyncio pkg-config dpkg-dev file binutils >/dev/null

build=$src/build/ecosystem
work=$(mktemp -d)
packages="libzelp1 libzelp-dev zelp-tools python3-zelp"

remove_packages() {
  local installed=""
  for p in $packages; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
      installed="$installed $p"
    fi
  done
  if [ -n "$installed" ]; then
    echo "--- removing:$installed"
    dpkg --purge $installed >/dev/null
  fi
}
cleanup() {
  remove_packages
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "--- $*"; }

# expect FILE TEXT: FILE (a program's output) must contain TEXT.
expect() {
  if ! grep -q -F -- "$2" "$1"; then
    cat "$1"
    echo "FAIL: '$2' missing from the output" >&2
    exit 1
  fi
}

# Packages left over from an interrupted run would hide what is being tested.
remove_packages

step "configure and build ($build)"
# Debian's build flags with every hardening feature, as a Debian package
# build would use them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" \
  -DZELP_WERROR=ON -DZELP_BUILD_TESTS=OFF -DZELP_DOCS_WARN_AS_ERROR=YES >/dev/null
cmake --build "$build"

step "manual pages name every option and command of the tools' --help"
zelp=$build/tools/zelp/zelp
vdev=$build/tools/vdev/zelp-vdev
{
  "$zelp" --help
  for c in $("$zelp" --help | sed -n 's/^  \([a-z][a-z]*\)  .*/\1/p'); do "$zelp" help "$c"; done
} >"$work/zelp.help"
"$vdev" --help >"$work/zelp-vdev.help"
tools="zelp zelp-vdev"
if [ -x "$build/tools/zelpd/zelpd" ]; then
  "$build/tools/zelpd/zelpd" --help >"$work/zelpd.help"
  tools="$tools zelpd"
fi
for tool in $tools; do
  sed 's/\\-/-/g' "$src/docs/man/$tool.1" >"$work/$tool.man"
  for opt in $(grep -o -E -- '--[a-z][a-z-]+' "$work/$tool.help" | sort -u); do
    if ! grep -q -F -- "$opt" "$work/$tool.man"; then
      echo "FAIL: $tool.1 does not describe $opt" >&2
      exit 1
    fi
  done
done
for c in $("$zelp" --help | sed -n 's/^  \([a-z][a-z]*\)  .*/\1/p'); do
  grep -q -E "^\.B(R)? $c( |\$)" "$src/docs/man/zelp.1" || { echo "FAIL: zelp.1 lacks the command $c" >&2; exit 1; }
done

step "reference documentation (warnings are errors)"
cmake --build "$build" --target docs
test -s "$build/docs/html/zelp_8h.html"

# Device runs need the private /dev of zelp-ns; without it they are skipped.
if "$src/tools/vdev/zelp-ns" sh -c 'test "${ZELP_PRIVATE_DEV-}" = 1' 2>/dev/null; then
  devices=1
else
  devices=0
  echo "SKIPPED: no private /dev here; the runs on the virtual device are left out"
fi

step "install into a staging prefix"
stage=$work/stage
cmake --install "$build" --prefix "$stage" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
for f in include/zelp.h "$libdir/libzelp.so" "$libdir/libzelp.so.1" "$libdir/libzelp.so.1.0.1.1" \
  "$libdir/zelp/closer.so" \
  "$libdir/pkgconfig/zelp.pc" "$libdir/cmake/zelp/zelpConfig.cmake" \
  "$libdir/cmake/zelp/zelpConfigVersion.cmake" bin/zelp bin/zelp-vdev bin/zelp-ns \
  share/man/man1/zelp.1.gz share/man/man1/zelp-vdev.1.gz \
  share/doc/libzelp-dev/examples/CMakeLists.txt share/doc/libzelp-dev/examples/tests/vdev-replug.sh; do
  test -e "$stage/$f" || { echo "FAIL: $f not installed" >&2; exit 1; }
done
grep -q "^prefix=$stage\$" "$stage/$libdir/pkgconfig/zelp.pc"

step "examples against the staged install: find_package"
cmake -S "$src/examples" -B "$work/ex-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$work/ex-cmake"
# A major version the package does not have must be refused.
mkdir -p "$work/v2"
cat >"$work/v2/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(v2 LANGUAGES C)
find_package(zelp 2 REQUIRED)
EOF
if cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$stage" >/dev/null 2>&1; then
  echo "FAIL: find_package(zelp 2) accepted version 1" >&2
  exit 1
fi

step "examples against the staged install: pkg-config"
export PKG_CONFIG_PATH=$stage/$libdir/pkgconfig
test "$(pkg-config --modversion zelp)" = "1.0.1.1"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$src/examples/wait_device.c" -o "$work/wait_device-pc" \
  $(pkg-config --cflags --libs zelp)
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$src/examples/watch_device.cpp" -o "$work/watch_device-pc" \
  $(pkg-config --cflags --libs zelp)
unset PKG_CONFIG_PATH

if [ "$devices" = 1 ]; then
  replug() { LD_LIBRARY_PATH="$stage/$libdir" "$stage/bin/zelp-vdev" -- sh "$src/examples/tests/vdev-replug.sh" "$@"; }
  step "staged examples on the virtual device (unplug and replug)"
  replug "$work/ex-cmake/wait_device" --connections 2 --timeout 60
  replug "$work/ex-cmake/watch_device" --timeout 60 --connections 2
  replug "$work/wait_device-pc" --connections 2 --timeout 60
  replug "$work/watch_device-pc" --timeout 60 --connections 2
  PYTHONPATH=$stage/lib/python3/dist-packages ZELP_LIBRARY=$stage/$libdir/libzelp.so.1 \
    replug /usr/bin/python3 "$src/examples/wait_device.py" --timeout 60 --connections 2
  PYTHONPATH=$stage/lib/python3/dist-packages ZELP_LIBRARY=$stage/$libdir/libzelp.so.1 \
    replug /usr/bin/python3 "$src/examples/wait_device_async.py" --timeout 60 --connections 2

  step "Python binding tests (pytest, virtual device)"
  ZELP_LIBRARY=$build/src/libzelp.so.1 PYTHONDONTWRITEBYTECODE=1 \
    "$src/tools/vdev/zelp-ns" /usr/bin/python3 "$src/bindings/python/tests/run_pytest.py"
fi

step "Debian packages (cpack)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
debs=()
for p in $packages; do
  f=$(ls "$build"/packages/"${p}"_*.deb)
  debs+=("$f")
done

step "lintian (errors fail, warnings are listed)"
status=0
lintian --fail-on error "${debs[@]}" >"$work/lintian.txt" 2>&1 || status=$?
grep -v "running with root privileges" "$work/lintian.txt" || true
if [ "$status" -ne 0 ]; then
  echo "FAIL: lintian reported errors" >&2
  exit 1
fi

step "dpkg -i"
dpkg -i "${debs[@]}" >/dev/null
test "$(pkg-config --modversion zelp)" = "1.0.1.1"

step "C example against /usr through pkg-config"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$src/examples/wait_device.c" -o "$work/wait_device-usr" \
  $(pkg-config --cflags --libs zelp)
# It must run with the packaged library (/lib may be a link to /usr/lib).
lib=$(ldd "$work/wait_device-usr" | sed -n 's/.*libzelp\.so\.1 => \([^ ]*\) .*/\1/p')
case "$(readlink -f "$lib")" in
  /usr/lib/*/libzelp.so.1.0.1.1 | /usr/lib/libzelp.so.1.0.1.1) ;;
  *) echo "FAIL: the example loads '$lib', not the packaged library" >&2; exit 1 ;;
esac
step "the examples as libzelp-dev ships them"
shipped=/usr/share/doc/libzelp-dev/examples
cmake -S "$shipped" -B "$work/ex-usr" -G Ninja -DCMAKE_C_FLAGS=-Werror -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$work/ex-usr" >/dev/null
if [ "$devices" = 1 ]; then
  # Their own tests: each program under the installed zelp-vdev.
  ctest --test-dir "$work/ex-usr" --output-on-failure --no-tests=error
fi

if [ "$devices" = 1 ]; then
  step "installed programs on the virtual device"
  (cd "$work" && zelp-vdev -- "$work/wait_device-usr" -c 1 -t 60) >"$work/c.txt"
  expect "$work/c.txt" "serial number: TAV0517-220042"
  expect "$work/c.txt" "reading 3: value 4.660"
  cat "$work/c.txt"
  # The Python example as shipped, with the installed module and library.
  # Byte code may be written next to the module: prerm has to remove it.
  (cd "$work" && env -u PYTHONPATH -u ZELP_LIBRARY -u PYTHONDONTWRITEBYTECODE zelp-vdev -- \
    /usr/bin/python3 /usr/share/doc/libzelp-dev/examples/wait_device.py --connections 1) >"$work/py.txt"
  expect "$work/py.txt" "serial number: TAV0517-220042"
  cat "$work/py.txt"
  (cd "$work" && zelp-vdev -- zelp info) >"$work/info.txt"
  expect "$work/info.txt" "TAV0517-220042"
fi

step "dpkg -r"
remove_packages
if dpkg -l 'libzelp*' 'zelp-tools' 'python3-zelp' 2>/dev/null | grep -q '^ii'; then
  echo "FAIL: packages still installed" >&2
  exit 1
fi
for left in /usr/lib/python3/dist-packages/zelp /usr/include/zelp.h /usr/share/doc/libzelp1; do
  if [ -e "$left" ]; then
    echo "FAIL: $left is left after dpkg -r" >&2
    exit 1
  fi
done
echo "ecosystem checks passed"
