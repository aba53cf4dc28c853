#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev nettle-dev libgcrypt20-dev
  dosfstools ntfs-3g e2fsprogs fuse2fs libsodium-dev lld
  libcli11-dev nlohmann-json3-dev
  nbdkit nbdkit-plugin-dev libnbd-bin libnbd-dev qemu-utils mtools fuse3 libfuse3-dev
  gnutls-bin fio
  libpwquality-dev libargon2-dev bash-completion systemd
  clang-14 libclang-rt-14-dev clang-format-14
)

# One dpkg-query for the whole list keeps the check quick when nothing is missing; unknown
# packages print nothing and count as missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
            awk '$2 == "install" && $3 == "ok" && $4 == "installed" {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
else
  echo "Run: sudo apt-get install -y ${missing[*]}"
  exit 1
fi
