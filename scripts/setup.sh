#!/usr/bin/env bash
# Everything a fresh Debian machine needs before the build: packages and the zlib source.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
packages=(cmake g++ make binutils libgtest-dev libgmock-dev libbenchmark-dev
          qemu-system-x86 grub-pc-bin grub-common xorriso mtools python3 ca-certificates bzip2
          clang-14 libclang-rt-14-dev
          isolinux syslinux syslinux-common
          ovmf grub-efi-amd64-bin ovmf-ia32 grub-efi-ia32-bin)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"$top/scripts/fetch-zlib.sh" "$top/.cache"
