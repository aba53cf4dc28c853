#!/usr/bin/env bash
# stage-table.sh FILE: prints the stages that timed.sh recorded in FILE, in the order they ran,
# with their wall times and outcomes, and the sum.
set -euo pipefail
file=${1:?usage: stage-table.sh FILE}
[ -s "$file" ] || exit 0
awk -F '\t' '
  function clock(s) { return sprintf("%d:%04.1f", int(s / 60), s - 60 * int(s / 60)) }
  BEGIN { printf "\n%-28s %9s  %s\n", "stage", "wall time", "result" }
  { total += $2; printf "%-28s %9s  %s\n", $1, clock($2), $3 == 0 ? "ok" : "FAILED (exit " $3 ")" }
  END { printf "%-28s %9s\n", "all stages", clock(total) }' "$file"
