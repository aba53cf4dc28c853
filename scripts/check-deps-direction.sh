#!/usr/bin/env bash
# Fails when a source file includes a header from a folder that cmake/dependency_rules.txt
# forbids its folder to depend on. (Links are checked by CMake when it configures.)
# An #include is resolved beside the including file first, then by the path's ending among the
# project's headers; one that names no project header is a system header and is skipped, and
# a name that also ends a header outside the forbidden folder is taken as that one.
#   scripts/check-deps-direction.sh [TREE]    TREE defaults to this checkout
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
rules=cmake/dependency_rules.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dirs=()
for d in kernel_services cipher crypto_service disk library format tools tests bench docs; do
  [ -d "$d" ] && dirs+=("$d")
done
find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) |
  sort >"$work/sources"
grep -E '\.(h|hpp)$' "$work/sources" >"$work/headers" || true
# "file<TAB>included name" for every include of every source.
xargs -a "$work/sources" -d '\n' grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' |
  sed -nE 's/^([^:]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1\t\2/p' >"$work/includes" || true

awk -F'\t' -v rules="$rules" -v headers="$work/headers" '
function under(path, folder) { return path == folder || index(path, folder "/") == 1 }
function normal(path,    parts, n, i, out, k, stack) {
    n = split(path, parts, "/"); k = 0
    for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { k--; continue }
        stack[++k] = parts[i]
    }
    out = ""
    for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") stack[i]
    return out
}
BEGIN {
    while ((getline line < headers) > 0) { header[line] = 1; nh++; hlist[nh] = line }
    while ((getline line < rules) > 0) {
        if (line ~ /^[ \t]*(#|$)/) continue
        n = split(line, w, /[ \t]+/)
        if (w[1] == "except") {
            cmd = "test -d \"" w[2] "\""
            if (system(cmd) == 0) { ne++; exSub[ne] = w[2]; exWhat[ne] = w[3] }
            else print "note: " w[2] " is gone; its exception in " rules " can go too"
            continue
        }
        for (i = 2; i <= n; i++) { nr++; ruleFrom[nr] = w[1]; ruleTo[nr] = w[i] }
    }
}
{
    file = $1; name = $2
    dir = file; sub(/\/[^\/]*$/, "", dir)
    beside = normal(dir "/" name)
    m = 0; delete match_
    if (beside in header) { m = 1; match_[1] = beside }
    else for (i = 1; i <= nh; i++)
        if (length(hlist[i]) > length(name) && substr(hlist[i], length(hlist[i]) - length(name)) == "/" name)
            match_[++m] = hlist[i]
    if (m == 0) next
    for (r = 1; r <= nr; r++) {
        if (!under(file, ruleFrom[r])) continue
        excused = 0
        for (e = 1; e <= ne; e++)
            if (exWhat[e] == ruleTo[r] && under(file, exSub[e])) excused = 1
        if (excused) continue
        allowed = 0
        for (i = 1; i <= m; i++) if (!under(match_[i], ruleTo[r])) allowed = 1
        if (!allowed) {
            print file " includes " name " (" match_[1] "): " ruleFrom[r] " must not depend on " ruleTo[r]
            failures++
        }
    }
}
END {
    if (failures) { print failures " include(s) point up (see " rules ")"; exit 1 }
    print "dependency direction ok"
}' "$work/includes"
