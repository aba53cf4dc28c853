#!/bin/sh
# The client library exports its two entry points and nothing else, and does not need the
# executive.
set -eu
lib="$1"
exports=$(nm -D --defined-only "$lib" | awk '$2 == "T" || $2 == "W" || $2 == "D" || $2 == "B" {print $3}' | sort)
expected=$(printf 'UcConnectRemote@@VELDRA_1\nUcConnectRemoteNamed@@VELDRA_1\n')
if [ "$exports" != "$expected" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
if readelf -d "$lib" | grep NEEDED | grep -q kernel_services; then
  echo "the client library needs the executive"; exit 1
fi
echo "exports and dependencies as expected"
