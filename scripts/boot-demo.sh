#!/usr/bin/env bash
# Boots the boot image around the test kernel in QEMU and shows its serial
# console here: the decompressor's messages, then the test kernel's report of
# what it received. Ends by itself (the kernel exits QEMU; a time-out backs it).
# Usage: scripts/boot-demo.sh [grub|bios|uefi|loader]
#   grub    GRUB for BIOS from an ISO, through GRUB's `linux` command (default)
#   bios    QEMU's own loader on SeaBIOS (-kernel): the real-mode setup runs
#   uefi    QEMU's -kernel under OVMF: the image starts as a UEFI application
#   loader  the project's QEMU test loader, entering the 32-bit start directly
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
road=${1:-grub}
# The road is checked first: nothing is built for a word that names none.
case "$road" in
  grub|bios|uefi|loader) ;;
  *) echo "usage: $0 [grub|bios|uefi|loader]" >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "usage: $0 [grub|bios|uefi|loader]" >&2; exit 2
fi
cd "$top"
build=$top/build/default
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Each step's output goes to a log, shown only when the step fails.
step() {
  local what=$1; shift
  echo "boot-demo: $what"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "boot-demo: failed: $what" >&2
    exit 1
  fi
}
step "installing what this machine lacks (scripts/setup.sh)" scripts/setup.sh
step "configuring the build (cmake --preset default)" cmake --preset default
step "building the image tools, the test kernel and the test loader (may take a minute)" \
  cmake --build --preset default -j "$(nproc)"
step "wrapping the test kernel into the boot image and building the boot media" \
  python3 tests/qemu/boot_test.py --prepare --build-dir "$build"

# TCG: the test kernel is small, and emulation boots it in about a second
# everywhere, also where KVM itself runs nested and slowly.
qemu=(qemu-system-x86_64 -machine pc,accel=tcg -m 512M -display none -monitor none -no-reboot
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=0x04)
case "$road" in
  grub)   qemu+=(-cdrom "$build/tests/qemu/ovren-grub.iso" -boot d) ;;
  bios)   qemu+=(-kernel "$build/tests/qemu/ovren-test.img"
                 -append "earlyprintk=serial,ttyS0,115200 demo") ;;
  uefi)   vars=$(mktemp)
          trap 'rm -f "$log" "$vars"' EXIT
          cp /usr/share/OVMF/OVMF_VARS.fd "$vars"
          qemu+=(-nic none
                 -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE.fd
                 -drive if=pflash,format=raw,file="$vars"
                 -kernel "$build/tests/qemu/ovren-test.img"
                 -append "earlyprintk=serial,ttyS0,115200 demo") ;;
  loader) qemu+=(-kernel "$build/tests/qemu/loader/ovren-test-loader.elf"
                 -initrd "$build/tests/qemu/ovren-test.img"
                 -append "road=32 load=0x100000 -- earlyprintk=serial,ttyS0,115200 demo") ;;
esac

echo "booting ($road): ${qemu[*]}"
set +e
timeout 120 "${qemu[@]}"
status=$?
set -e
echo
case $status in
  33)  echo "boot-demo: the test kernel reported and ended QEMU" ;;
  124) echo "boot-demo: no report within 120 s" >&2; exit 1 ;;
  *)   echo "boot-demo: QEMU ended with status $status" >&2; exit 1 ;;
esac
