# Sourced by the build-check tests: a scratch folder removed on exit, and a count of failed
# cases that finish reports.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

finish() {  # finish WHAT: exits 1 when a case failed, else says WHAT passed
  if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "$1"
}
