#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer (presets asan and tsan).  Any report fails the
# test that produced it: ASan and UBSan stop at the first error, TSan ends the
# process with an error status.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
status=0
for preset in asan tsan; do
  echo "::: sanitizer preset ${preset}"
  cmake --workflow --preset "${preset}" || status=1
done
exit ${status}
