#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for FUZZ_SECONDS each, starting from a copy of its
# committed seed corpus, and prints executions and findings. Exits 1 when any target found
# something (a crash, a sanitizer report, a leak, a time-out or running out of memory); the
# inputs that did are kept under BUILD/fuzz-findings/<target>/.
set -uo pipefail

build=${1:?usage: run_fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-120}
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_korrin_dispatch fuzz_veldra_requests fuzz_image_header fuzz_client_protocol)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
printf '%-22s %10s %8s %10s %s\n' target executions exec/s coverage findings
for t in "${targets[@]}"; do
  work=$build/fuzz-work/$t
  findings=$build/fuzz-findings/$t
  rm -rf "$work" && mkdir -p "$work" "$findings"
  cp "$here/corpus/$t"/* "$work/"
  log=$build/fuzz-work/$t.log
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  printf '%-22s %10s %8s %10s %s\n' "$t" "${runs:-?}" "${rate:-?}" "${cov:-?}" "$found"
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    echo "---- $t failed (exit $rc); log: $log"
    grep -E 'ERROR|SUMMARY|runtime error|fuzz_[a-z_]+: ' "$log" | head -20
    find "$findings" -type f | sed 's/^/finding: /'
  fi
done
exit $failed
