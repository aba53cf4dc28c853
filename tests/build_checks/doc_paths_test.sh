#!/usr/bin/env bash
# The doc path check passes on this tree, fails on a page that names a file or folder that is
# not there, and leaves installed paths and placeholders alone: each case is a small tree.
set -uo pipefail
source_dir=${1:?usage: doc_paths_test.sh SOURCE_DIR}
source "$(dirname "$0")/case_harness.sh"

out=$("$source_dir/scripts/check-doc-paths.sh" "$source_dir" 2>&1) || fail "this tree: $out"

small_tree() {
  local t=$1
  mkdir -p "$t/disk" "$t/cipher/include/cipher" "$t/kernel_services/include/kernel" "$t/docs"
  : >"$t/disk/worker.cpp"
  : >"$t/cipher/include/cipher/platform.h"
  : >"$t/kernel_services/include/kernel/nt_irp.h"
}

# name|line on docs/page.md|want exit|text the output must hold
while IFS='|' read -r name line want text; do
  small_tree "$work/$name"
  printf '# Page\n\nSee %s here.\n' "$line" >"$work/$name/docs/page.md"
  out=$("$source_dir/scripts/check-doc-paths.sh" "$work/$name" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit $status, wanted $want: $out"
  grep -qF -- "$text" <<<"$out" || fail "$name: no \"$text\" in: $out"
done <<'CASES'
rooted_file|`disk/worker.cpp`|0|doc paths ok
rooted_folder|`disk/` and `kernel_services/include/`|0|doc paths ok
include_name|`cipher/platform.h`|0|doc paths ok
bare_name|`worker.cpp`|0|doc paths ok
glob|`nt_*.h`|0|doc paths ok
installed_and_placeholder|`lib/veldra/korrin.so`, `share/man/x.in` and `<prefix>/bin/x.sh`|0|doc paths ok
removed_file|`disk/transfer_direct.cpp`|1|docs/page.md:3: names disk/transfer_direct.cpp
removed_bare_name|`transfer_direct.cpp`|1|names transfer_direct.cpp, which is not in the tree
removed_folder|`disk/modules/`|1|names disk/modules/
CASES

finish "doc path cases passed"
