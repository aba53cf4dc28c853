#!/usr/bin/env bash
# Installs the build into PREFIX, fresh, for the tests that run the installed programs, and
# checks that the installed tree stands on its own: every run path of an installed program or
# library is relative to the file itself, and no symbolic link leads out of the prefix.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: install_for_tests.sh BUILD_DIR PREFIX" >&2
  exit 2
fi
build="$1"
prefix="$2"
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
prefix=$(realpath "$prefix")
[ -x "$prefix/bin/veldractl" ] && [ -x "$prefix/bin/veldra-host" ] || fail "the programs are not installed in $prefix/bin"

elves=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elves=$((elves + 1))
  # readelf prints "Library runpath: [a:b]" (or "rpath").
  paths=$(readelf -d "$file" | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]$/\1/p')
  IFS=: read -r -a entries <<<"$paths"
  for entry in "${entries[@]}"; do
    case "$entry" in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "${file#"$prefix"/} looks for libraries in $entry" ;;
    esac
  done
done < <(find "$prefix" -type f -print0)
[ "$elves" -gt 0 ] || fail "no program or library found in $prefix"

while IFS= read -r -d '' link; do
  target=$(realpath -m "$link")
  case "$target" in
    "$prefix"/*) ;;
    *) fail "${link#"$prefix"/} leads out of the prefix, to $target" ;;
  esac
done < <(find "$prefix" -type l -print0)
echo "installed into $prefix: $elves programs and libraries"
