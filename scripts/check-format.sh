#!/usr/bin/env bash
# Fails when lines changed since BASE (a commit) are not formatted as .clang-format says; only
# the changed lines are judged, so code nobody touched keeps its layout.
#   scripts/check-format.sh BASE          check
#   scripts/check-format.sh --fix BASE    reformat those lines in the working tree
# Without BASE the commit named in .clang-format-base is used (the tree was formatted as a
# whole there); without that file there is nothing to hold the tree to yet and the check says so.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
base="${1:-}"
if [ -z "$base" ]; then
  if [ ! -f .clang-format-base ]; then
    echo "format: no .clang-format-base yet; give a commit (make check-format BASE=main)"
    exit 0
  fi
  base=$(tr -d '[:space:]' <.clang-format-base)
fi
git rev-parse --verify --quiet "$base^{commit}" >/dev/null || { echo "format: unknown commit $base"; exit 1; }
# Judge only this branch's own changes: from where it left BASE, not what BASE did since.
base=$(git merge-base "$base" HEAD)
extensions=c,cc,cpp,h,hpp
if [ "$fix" -eq 1 ]; then
  git clang-format-14 --binary clang-format-14 --extensions "$extensions" "$base"
  exit 0
fi
out=$(git clang-format-14 --binary clang-format-14 --extensions "$extensions" --diff "$base")
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "format ok (lines changed since $(git rev-parse --short "$base"))"
    ;;
  *)
    printf '%s\n' "$out"
    echo "format: the lines above differ from .clang-format (fix with: scripts/check-format.sh --fix $base)"
    exit 1
    ;;
esac
