#!/usr/bin/env bash
# with-stage-table.sh COMMAND [ARG...]: runs the command, whose stages record their times
# through timed.sh, and prints the table of those times at the end, whatever the outcome. A
# caller that set STAGE_TIMES itself collects more stages there and prints the table itself.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${STAGE_TIMES:-}" ]; then
  exec "$@"
fi
STAGE_TIMES=$(mktemp)
export STAGE_TIMES
"$@"
status=$?
"$here/stage-table.sh" "$STAGE_TIMES"
rm -f "$STAGE_TIMES"
exit $status
