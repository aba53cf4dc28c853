#!/bin/sh
# Installs the library into a fresh prefix and uses it as an application would: the export
# table read with nm, the example of docs/ and a C++ program built with pkg-config, and the same
# C++ program built through the CMake package.
# Arguments: build directory, this directory, docs directory, C compiler, C++ compiler, and
# flags for the programs (empty, or the sanitizers the library was built with).
set -eu
build=$1 here=$2 docs=$3 cc=$4 cxx=$5 flags=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component maelis >/dev/null
lib=$(find "$prefix" -name libmaelis.so.1 | head -n 1)
[ -n "$lib" ] || fail "libmaelis.so.1 not installed"
libdir=$(dirname "$lib")
[ -f "$prefix/include/maelis.h" ] || fail "maelis.h not installed"

# Exactly the 63 names, and nothing else.
nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort > "$work/exports"
sort "$here/expected_exports.txt" > "$work/expected"
diff -u "$work/expected" "$work/exports" || fail "export table differs"
[ "$(wc -l < "$work/exports")" -eq 63 ] || fail "not 63 exports"
# No relocation of the library names RC4 or RC4_set_key: its session reaches libcrypto through
# an explicit look-up, neither through its own exports nor through a lookup they could answer.
if readelf -rW "$lib" | awk '{sub(/@.*/, "", $5); print $5}' | grep -Eqx 'RC4|RC4_set_key'; then
    fail "the library refers to RC4 by name"
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror $flags "$docs/maelis_example.c" $(pkg-config --cflags --libs maelis) -o "$work/example"
for name in Garnet.dll heron.DLL QUARTZ.dll Osprey.dll juniper.dll; do
    "$work/example" "$name" || fail "example with $name"
done
if "$work/example" Linden.dll >/dev/null 2>&1; then
    fail "Linden.dll loaded"
fi
# shellcheck disable=SC2046
"$cxx" -std=c++20 -Wall -Wextra -Werror $flags "$here/consumer/consumer.cpp" $(pkg-config --cflags --libs maelis) \
    -o "$work/consumer_pc"
"$work/consumer_pc" || fail "C++ program built with pkg-config"

cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null || fail "configure with the CMake package"
cmake --build "$work/consumer" >/dev/null || fail "build with the CMake package"
"$work/consumer/consumer" || fail "C++ program built with the CMake package"
echo "installed library: all checks passed"
