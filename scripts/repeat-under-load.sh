#!/usr/bin/env bash
# Runs chosen test suites of a build N times, optionally beside busy loops that keep the CPUs
# loaded and optionally pinned to a few cores, and reports every failure with the run it
# happened in and the output the test printed then. For hunting tests that depend on timing.
#
#   repeat-under-load.sh [options] [SUITE...]
#
# SUITE is a directory under tests/ (disk, remote, ...); without one, the whole build's tests
# (narrowed by -R/-E). Options:
#   -b DIR      build directory (default: build)
#   -n N        runs (default: 10)
#   -j J        tests at once within a run (default: the number of CPUs it runs on)
#   -R REGEX    only tests whose name matches (ctest -R)
#   -E REGEX    leave out tests whose name matches (ctest -E)
#   -c K        pin everything (tests and load) to K of the CPUs this script may use
#   -C LIST     pin everything to these CPUs (taskset list, e.g. 3,4 or 2-5)
#   -l L        L busy loops beside the tests (default: 0); each stops by itself after -t
#               seconds and all stop when this script ends
#   -t SECONDS  the longest a busy loop runs (default: 3600)
#   -o DIR      where the logs go (default: a fresh directory under /tmp)
#
# The sanitizers' options come from the environment as usual (TSAN_OPTIONS, ASAN_OPTIONS).
# Exit status: 0 when every run passed, 1 when a test failed, 2 for bad arguments.
set -euo pipefail

usage() {
  sed -n '2,/^# Exit status/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build=build
runs=10
jobs=
include=
exclude=
cores=
cpus=
loops=0
loop_seconds=3600
out=
while getopts 'b:n:j:R:E:c:C:l:t:o:h' opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R) include=$OPTARG ;;
    E) exclude=$OPTARG ;;
    c) cores=$OPTARG ;;
    C) cpus=$OPTARG ;;
    l) loops=$OPTARG ;;
    t) loop_seconds=$OPTARG ;;
    o) out=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
suites=("$@")

for n in "$runs" "$loops" "$loop_seconds" ${jobs:+"$jobs"} ${cores:+"$cores"}; do
  [[ $n =~ ^[0-9]+$ ]] || { echo "repeat-under-load: not a number: $n" >&2; exit 2; }
done
[ -f "$build/CTestTestfile.cmake" ] || { echo "repeat-under-load: $build is not a configured build" >&2; exit 2; }
for s in "${suites[@]}"; do
  [ -f "$build/tests/$s/CTestTestfile.cmake" ] || { echo "repeat-under-load: no suite $build/tests/$s" >&2; exit 2; }
done

# The CPUs to pin to: the first K that this process may use, or the list given.
if [ -n "$cores" ]; then
  mapfile -t allowed < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  [ "$cores" -ge 1 ] && [ "$cores" -le ${#allowed[@]} ] ||
    { echo "repeat-under-load: -c $cores, but ${#allowed[@]} CPUs are usable" >&2; exit 2; }
  cpus=$(IFS=,; echo "${allowed[*]:0:$cores}")
fi
pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  "${pin[@]}" true || { echo "repeat-under-load: cannot pin to CPUs $cpus" >&2; exit 2; }
fi
jobs=${jobs:-$("${pin[@]}" nproc)}

out=${out:-$(mktemp -d /tmp/repeat-under-load.XXXXXX)}
mkdir -p "$out"

loop_pids=()
stop_loops() {
  for pid in "${loop_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${loop_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  loop_pids=()
}
trap stop_loops EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < loops; i++)); do
  "${pin[@]}" timeout "$loop_seconds" bash -c 'while :; do :; done' &
  loop_pids+=($!)
done

# The process tests run an installed tree, made by the fixture test of tests/install; a run of
# single suites does not reach it, so it is made once here when a suite needs it.
needs_install=0
for s in "${suites[@]}"; do
  if ctest --test-dir "$build/tests/$s" --show-only=json-v1 | grep -q '"FIXTURES_REQUIRED"'; then
    needs_install=1
  fi
done
if [ $needs_install -eq 1 ]; then
  "${pin[@]}" ctest --test-dir "$build" -R '^InstallForProcessTests$' >"$out/install.log" 2>&1 ||
    { cat "$out/install.log"; echo "repeat-under-load: installing for the process tests failed" >&2; exit 1; }
fi

where=("${suites[@]}")
[ ${#where[@]} -gt 0 ] || where=("")
echo "repeat-under-load: $runs run(s) of ${suites[*]:-every suite}${include:+ -R $include}${exclude:+ -E $exclude}," \
     "$jobs at once, CPUs ${cpus:-all}, $loops busy loop(s); logs in $out"

# Prints the failed cases of a JUnit file written by ctest, each with its output, as
# "name<TAB>file" lines, writing each output to a file of its own.
failures_of() {
  python3 - "$1" "$2" <<'EOF'
import sys, xml.etree.ElementTree as ET
junit, prefix = sys.argv[1], sys.argv[2]
for case in ET.parse(junit).getroot().iter("testcase"):
    if case.get("status") not in ("fail", "failed") and case.find("failure") is None:
        continue
    name = case.get("name")
    path = prefix + "".join(c if c.isalnum() or c in "._-" else "_" for c in name) + ".log"
    with open(path, "w") as f:
        f.write(case.findtext("system-out") or "")
    print(f"{name}\t{path}")
EOF
}

failed=0
declare -A times_failed=()
started=$(date +%s)
for ((run = 1; run <= runs; run++)); do
  run_failed=0
  for suite in "${where[@]}"; do
    dir=$build${suite:+/tests/$suite}
    tag=run$run${suite:+-$suite}
    args=(--test-dir "$dir" -j "$jobs" --output-junit "$(realpath "$out")/$tag.xml")
    [ -z "$include" ] || args+=(-R "$include")
    [ -z "$exclude" ] || args+=(-E "$exclude")
    "${pin[@]}" ctest "${args[@]}" >"$out/$tag.log" 2>&1 || true
    if [ ! -f "$out/$tag.xml" ]; then
      echo "== run $run ${suite:-all}: ctest wrote no results"
      tail -20 "$out/$tag.log"
      run_failed=1
      continue
    fi
    while IFS=$'\t' read -r name log; do
      run_failed=1
      times_failed[$name]=$((${times_failed[$name]:-0} + 1))
      echo "== FAILED in run $run/$runs${suite:+ (tests/$suite)}: $name"
      sed 's/^/   | /' "$log"
    done < <(failures_of "$out/$tag.xml" "$out/$tag-")
  done
  if [ $run_failed -ne 0 ]; then
    failed=$((failed + 1))
  fi
  echo "-- run $run/$runs: $([ $run_failed -eq 0 ] && echo passed || echo FAILED) ($(($(date +%s) - started)) s so far)"
done

for name in "${!times_failed[@]}"; do
  echo "failed in ${times_failed[$name]} of $runs run(s): $name"
done
echo "repeat-under-load: $((runs - failed)) of $runs run(s) passed; logs in $out"
[ $failed -eq 0 ]
