#!/usr/bin/env bash
# Fails when README.md or a page under docs/ names a source file or folder of this tree that
# does not exist, so a walkthrough cannot go on naming files that were renamed or removed.
# A name counts when it stands in backquotes and either begins with one of the tree's top
# folders (`disk/worker.cpp`, `tools/nbd/`) or is a file name with a source ending (`irp.cpp`,
# `nt_*.h`), which then has to end the path of some file here. Installed paths (`lib/...`,
# `share/...`, `<prefix>/...`) and placeholders are left alone.
#   scripts/check-doc-paths.sh [TREE]    TREE defaults to this checkout
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

top='kernel_services|cipher|crypto_service|disk|library|format|tools|tests|bench|docs|packaging|scripts|cmake'
pages=(README.md)
[ -d docs ] && while IFS= read -r p; do pages+=("$p"); done < <(find docs -name '*.md' | sort)

files=$(find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||')
missing=0
for page in "${pages[@]}"; do
  [ -f "$page" ] || continue
  # "line<TAB>name" for every backquoted word that looks like a path of this tree.
  while IFS=$'\t' read -r line name; do
    case "$name" in
      *'<'* | *'>'* | *'$'* | *'{'*) continue ;;  # placeholders
    esac
    found=no
    # A folder or file named from the top of the tree; a * matches as a glob.
    if [[ $name =~ ^($top)(/|$) ]] && compgen -G "${name%/}" >/dev/null; then
      found=yes
    elif [[ $name != */ ]]; then
      # A file by the name it is included by (`cipher/platform.h`, `include/korrin/protocol.h`)
      # or by its bare name.
      while IFS= read -r f; do
        # shellcheck disable=SC2053  # the name is a glob on purpose
        if [[ $f == $name || $f == */$name ]]; then
          found=yes
          break
        fi
      done <<<"$files"
    fi
    if [ "$found" = no ]; then
      echo "$page:$line: names $name, which is not in the tree"
      missing=$((missing + 1))
    fi
  done < <(grep -noE '`[^` ]+`' "$page" | sed -E 's/^([0-9]+):`(.*)`$/\1\t\2/' |
    awk -F'\t' -v top="$top" '
      $2 ~ "^(" top ")/" { print; next }
      $2 ~ /^[A-Za-z0-9_.*\/-]+\.(c|cc|cpp|h|hpp|sh|cmake|in)$/ && $2 !~ /^(lib|share|bin)\// { print }')
done

if [ "$missing" -gt 0 ]; then
  echo "doc paths: $missing name(s) point at nothing"
  exit 1
fi
echo "doc paths ok"
