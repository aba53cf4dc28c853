#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for FUZZ_SECONDS each, starting from a copy of its
# committed seed corpus, and prints executions and findings. Up to FUZZ_JOBS targets (default:
# one a CPU) run at once, so a machine with more CPUs is done sooner; each target gets its
# full time regardless. Exits 1 when any target found something (a crash, a sanitizer report,
# a leak, a time-out or running out of memory); the inputs that did are kept under
# BUILD/fuzz-findings/<target>/.
set -uo pipefail

build=${1:?usage: run_fuzz.sh BUILD_DIR}
seconds=${FUZZ_SECONDS:-120}
here=$(cd "$(dirname "$0")" && pwd)
jobs=${FUZZ_JOBS:-$("$here/../../scripts/cpu-count.sh")}
targets=(fuzz_korrin_dispatch fuzz_veldra_requests fuzz_image_header fuzz_client_protocol)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target from its seed corpus; its exit status goes to its .rc file beside its log.
fuzz_one() {
  local t=$1 work=$build/fuzz-work/$1 findings=$build/fuzz-findings/$1
  rm -f "$work.rc"
  rm -rf "$work" && mkdir -p "$work" "$findings"
  cp "$here/corpus/$t"/* "$work/"
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" >"$build/fuzz-work/$t.log" 2>&1
  echo $? >"$build/fuzz-work/$t.rc"
}

mkdir -p "$build/fuzz-work"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=0
printf '%-22s %10s %8s %10s %s\n' target executions exec/s coverage findings
for t in "${targets[@]}"; do
  findings=$build/fuzz-findings/$t
  log=$build/fuzz-work/$t.log
  rc=$(cat "$build/fuzz-work/$t.rc" 2>/dev/null || echo 1)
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
