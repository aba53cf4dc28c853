#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the layout, then runs the installed demo
# with nothing from the build tree on its paths.
set -euo pipefail
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in lib/veldra/korrin.so lib/libveldra_kernel.so include/kernel/ntddk.h include/korrin/protocol.h \
         include/cipher/module.h bin/veldra-demo; do
  [ -e "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
nm -D --defined-only "$prefix/lib/veldra/korrin.so" | awk '{print $3}' | grep -qx DriverEntry
[ "$(nm -D --defined-only "$prefix/lib/veldra/korrin.so" | wc -l)" -eq 1 ] || { echo "korrin.so exports more than DriverEntry"; exit 1; }
env -u VELDRA_MODULE_DIR LD_LIBRARY_PATH= "$prefix/bin/veldra-demo" | grep -q "Round trip exact"
echo "install layout ok"
