#!/bin/sh
# Runs every kernel test inside the VM of tests/kernel/run:
#
#   tests/kernel/run -- tests/kernel/suite.sh BUILD_DIR
#
# First the zelp tool against the emulated device on the real node, then each
# test program (each one plugs the gadget in afresh), zelpd's last.  Prints one summary
# line and exits non-zero when anything failed.
build=${1:?usage: suite.sh BUILD_DIR}
bin="${build}/tests/kernel"
passed=0
failed=0
failures=""

result() { # name status
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures="${failures} $1"
  fi
}

echo "=== the zelp tool on /dev/ttyACM0"
cli="${build}/tools/zelp/zelp"
if [ -x "${cli}" ]; then
  "${bin}/zelp-gadget-device" &
  device=$!
  # The device side is served once the program says so; give it a moment.
  sleep 1
  out=$("${cli}" info --port 0 --timeout 5000 2>&1)
  status=$?
  echo "${out}"
  case "${out}" in *TAV0517-220042*) ;; *) [ ${status} -ne 0 ] || status=1 ;; esac
  result zelp-info ${status}
  out=$("${cli}" read --timeout 5000 2>&1)
  status=$?
  echo "${out}"
  result zelp-read ${status}
  kill -TERM ${device}
  wait ${device}
  result zelp-gadget-device $?
fi

for test in kernel_e2e_test kernel_carrier_test kernel_close_test kernel_close_user_test \
    kernel_neighbour_test kernel_selection_test kernel_unload_test; do
  echo "=== ${test}"
  "${bin}/${test}"
  result "${test}" $?
done

# zelpd, where it is built (it needs nlohmann-json and libmicrohttpd).
if [ -x "${build}/tests/zelpd/zelpd_kernel_test" ]; then
  echo "=== zelpd_kernel_test"
  "${build}/tests/zelpd/zelpd_kernel_test"
  result zelpd_kernel_test $?
fi

echo "kernel: ${passed} passed, ${failed} failed"
[ ${failed} -eq 0 ] || { echo "kernel: failed:${failures}"; exit 1; }
