#!/usr/bin/env bash
# timed.sh NAME COMMAND [ARG...]: runs the command and exits with its status. When STAGE_TIMES
# names a file, a line "NAME<TAB>SECONDS<TAB>STATUS" is appended to it, for the table that
# stage-table.sh prints at the end of a run of several stages.
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: timed.sh NAME COMMAND [ARG...]" >&2
  exit 2
fi
name=$1
shift
start=$(date +%s%N)
"$@"
status=$?
if [ -n "${STAGE_TIMES:-}" ]; then
  ms=$((($(date +%s%N) - start) / 1000000))
  printf '%s\t%d.%d\t%d\n' "$name" $((ms / 1000)) $((ms % 1000 / 100)) "$status" >>"$STAGE_TIMES"
fi
exit $status
