#!/usr/bin/env bash
# Runs suites built with ThreadSanitizer (make test-tsan): each named directory under tests/
# of the build, every test in a process of its own. A race report stops its program at once
# and fails the test.
#
# ThreadSanitizer puts its shadow memory at fixed addresses. With many bits of mmap
# randomisation (vm.mmap_rnd_bits above 28, the default of some recent kernels) a program or
# library can land where the shadow must go, and the runtime stops at start with "unexpected
# memory mapping". When a probe run shows that, the suites run with address randomisation
# turned off for them (setarch -R), which their child processes inherit.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: test-tsan.sh BUILD_DIR SUITE..." >&2
  exit 2
fi
build=$1
shift
suites=("$@")
jobs=${JOBS:-$(nproc)}
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

# Any instrumented program of the first suite tells whether the runtime starts.
probe=$(find "$build/tests/${suites[0]}" -maxdepth 1 -type f -executable -name '*_test' | sort | head -n 1)
if [ -z "$probe" ]; then
  echo "test-tsan: no test program under $build/tests/${suites[0]}" >&2
  exit 1
fi
runner=()
if ! output=$("$probe" --gtest_list_tests 2>&1); then
  if ! grep -q "ThreadSanitizer" <<<"$output"; then
    printf '%s\n' "$output"
    echo "test-tsan: $probe does not start" >&2
    exit 1
  fi
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo unknown)
  echo "test-tsan: ThreadSanitizer cannot start with this address layout (vm.mmap_rnd_bits=$bits);" \
       "running the suites with address randomisation off"
  runner=(setarch "$(uname -m)" -R)
  if ! output=$("${runner[@]}" "$probe" --gtest_list_tests 2>&1); then
    printf '%s\n' "$output"
    echo "test-tsan: ThreadSanitizer does not start under setarch -R either" >&2
    exit 1
  fi
fi

status=0
for suite in "${suites[@]}"; do
  echo "== ThreadSanitizer: tests/$suite"
  "${runner[@]}" ctest --test-dir "$build/tests/$suite" -j "$jobs" --output-on-failure || status=1
done
exit $status
