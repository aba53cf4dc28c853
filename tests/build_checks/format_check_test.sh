#!/usr/bin/env bash
# The format check judges only the lines a branch changed: it passes while they follow
# .clang-format, fails once one does not, and leaves old unformatted lines alone.
set -uo pipefail
source_dir=${1:?usage: format_check_test.sh SOURCE_DIR}
if ! command -v git-clang-format-14 >/dev/null || ! command -v clang-format-14 >/dev/null; then
  echo "clang-format-14 is not installed (scripts/install-deps.sh)"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo/scripts"
cp "$source_dir/.clang-format" "$repo/"
cp "$source_dir/scripts/check-format.sh" "$repo/scripts/"
cd "$repo"
git init -q -b main .
git config user.email test@example.invalid
git config user.name test
# An old line laid out against the style, which nobody touches.
printf 'int  old(int a) { return a+1; }\n' >old.cpp
git add -A && git commit -qm base
git checkout -q -b topic
failures=0

printf 'int Sum(int a, int b)\n{\n    int s = a + b;\n    return s;\n}\n' >new.cpp
git add -A && git commit -qm formatted
out=$(scripts/check-format.sh main 2>&1) || { echo "FAILED: formatted change refused: $out"; failures=$((failures + 1)); }

printf 'int  Twice(int a){return a*2;}\n' >>new.cpp
git add -A && git commit -qm unformatted
if out=$(scripts/check-format.sh main 2>&1); then
  echo "FAILED: an unformatted change passed: $out"
  failures=$((failures + 1))
fi
grep -q 'new.cpp' <<<"$out" || { echo "FAILED: the report does not name new.cpp: $out"; failures=$((failures + 1)); }
if grep -q 'old.cpp' <<<"$out"; then
  echo "FAILED: the untouched old line was judged: $out"
  failures=$((failures + 1))
fi

# Without a base and without .clang-format-base there is nothing to hold the tree to yet.
out=$(scripts/check-format.sh 2>&1) || { echo "FAILED: no base should pass: $out"; failures=$((failures + 1)); }
# With .clang-format-base naming the base commit, the same change is refused.
git rev-parse main >.clang-format-base
if out=$(scripts/check-format.sh 2>&1); then
  echo "FAILED: .clang-format-base is not used: $out"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "format checks ok"
