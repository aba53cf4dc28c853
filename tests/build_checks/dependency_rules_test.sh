#!/usr/bin/env bash
# The dependency checks fail when a part includes or links one above it and pass otherwise:
# each case builds a small tree with the project's own rules and runs the check on it.
set -uo pipefail
source_dir=${1:?usage: dependency_rules_test.sh SOURCE_DIR}
source "$(dirname "$0")/case_harness.sh"

put() {  # put TREE PATH [LINE...]
  local tree=$1 path=$2
  shift 2
  mkdir -p "$(dirname "$tree/$path")"
  printf '%s\n' "$@" >"$tree/$path"
}

# A tree whose every include points down.
base_tree() {
  local t=$1
  mkdir -p "$t/cmake"
  cp "$source_dir/cmake/dependency_rules.txt" "$source_dir/cmake/DependencyRules.cmake" "$t/cmake/"
  put "$t" kernel_services/include/kernel/ntddk.h '#pragma once'
  put "$t" kernel_services/src/irp.cpp '#include <vector>' '#include "kernel/ntddk.h"'
  put "$t" cipher/include/cipher/module.h '#pragma once'
  put "$t" cipher/session.cpp '#include "cipher/module.h"'
  put "$t" crypto_service/include/korrin/protocol.h '#pragma once'
  put "$t" crypto_service/dispatch.cpp '#include "kernel/ntddk.h"' '#include "cipher/module.h"'
  put "$t" disk/intake.cpp '#include "korrin/protocol.h"' '#include "kernel/ntddk.h"'
  put "$t" tools/common/socket_path.h '#pragma once'
  put "$t" tools/veldractl/mount_ops.h '#pragma once'
  put "$t" tools/veldractl/protocol.h '#pragma once'
  put "$t" disk/include/veldra_disk/protocol.h '#pragma once'
  put "$t" tools/host/host_main.cpp '#include "socket_path.h"' '#include "korrin/protocol.h"'
  put "$t" tests/disk/test.cpp '#include "mount_ops.h"' '#include "cipher/module.h"'
}

check() {  # check NAME WANT_STATUS EXPECTED_TEXT
  local name=$1 want=$2 text=$3 out status
  out=$("$source_dir/scripts/check-deps-direction.sh" "$work/$name" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$name: exit $status, wanted $want: $out"
  grep -qF -- "$text" <<<"$out" || fail "$name: no \"$text\" in: $out"
}

# Each case adds one file to a tree that points down. The "ambiguous" case includes a short name
# that also names a header the folder may use, which is taken as that one.
while IFS='|' read -r name path line want text; do
  base_tree "$work/$name"
  if [ -n "$path" ]; then
    put "$work/$name" "$path" "$line"
  fi
  check "$name" "$want" "$text"
done <<'CASES'
clean|||0|dependency direction ok
executive_up|kernel_services/src/pool.cpp|#include "cipher/module.h"|1|kernel_services/src/pool.cpp includes cipher/module.h
cipher_up|cipher/aes/aes.cpp|#  include <kernel/ntddk.h>|1|cipher must not depend on kernel_services
host_tool|tools/host/take_down.cpp|#include "mount_ops.h"|1|tools/host must not depend on tools/veldractl
relative|tools/nbd/plugin.cpp|#include "../veldractl/mount_ops.h"|1|tools/nbd/plugin.cpp includes ../veldractl/mount_ops.h
ambiguous|disk/control.cpp|#include "protocol.h"|0|dependency direction ok
CASES

# An exception excuses its subfolder while it exists, and the rule holds once it is gone.
base_tree "$work/excepted"
put "$work/excepted" cipher/kernel/loader.cpp '#include "kernel/ntddk.h"'
echo 'except cipher/kernel kernel_services' >>"$work/excepted/cmake/dependency_rules.txt"
check excepted 0 "dependency direction ok"
base_tree "$work/exception_gone"
echo 'except cipher/kernel kernel_services' >>"$work/exception_gone/cmake/dependency_rules.txt"
check exception_gone 0 "cipher/kernel is gone"

# Links: CMake refuses to configure a tree where a library links one above it.
link_tree() {  # link_tree DIR EXECUTIVE_LINKS
  local t=$1
  mkdir -p "$t/cmake" "$t/kernel_services" "$t/cipher"
  cp "$source_dir/cmake/dependency_rules.txt" "$source_dir/cmake/DependencyRules.cmake" "$t/cmake/"
  printf 'void c() {}\n' >"$t/cipher/c.cpp"
  printf 'void k() {}\n' >"$t/kernel_services/k.cpp"
  printf 'add_library(cipher_lib STATIC c.cpp)\n' >"$t/cipher/CMakeLists.txt"
  printf 'add_library(kernel_lib STATIC k.cpp)\ntarget_link_libraries(kernel_lib PRIVATE %s)\n' "$2" \
    >"$t/kernel_services/CMakeLists.txt"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(fixture CXX)' 'add_subdirectory(cipher)' \
    'add_subdirectory(kernel_services)' 'include(cmake/DependencyRules.cmake)' 'veldra_check_dependency_rules()' \
    >"$t/CMakeLists.txt"
}
link_tree "$work/links_down" "Threads::Threads"
sed -i 's/^project(fixture CXX)$/project(fixture CXX)\nfind_package(Threads REQUIRED)/' "$work/links_down/CMakeLists.txt"
out=$(cmake -S "$work/links_down" -B "$work/links_down/build" 2>&1) || fail "links_down: configure failed: $out"
link_tree "$work/links_up" '"$<LINK_LIBRARY:WHOLE_ARCHIVE,cipher_lib>"'
if out=$(cmake -S "$work/links_up" -B "$work/links_up/build" 2>&1); then
  fail "links_up: configure passed although the executive links the cipher library"
fi
grep -qF "kernel_lib (kernel_services) links cipher_lib (cipher)" <<<"$out" || fail "links_up: no report in: $out"

finish "dependency checks ok"
