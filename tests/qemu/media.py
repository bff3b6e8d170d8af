"""The files the QEMU cases boot: the test image, the test initrd, GRUB's and
ISOLINUX's ISOs and SYSLINUX's hard disk (the ESPs are ovmf.py's), all made by
prepare() once before the cases run, and the command lines they carry.
"""
import os
import shutil
import struct
import subprocess
import tempfile

import ovmf
from boot_checks import EARLY_CONSOLE

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
MKIMAGE = os.path.join(SOURCE_DIR, "arch", "x86", "boot-image", "tools", "mkimage")

GRUB16_CMDLINE = EARLY_CONSOLE
ISOLINUX_CMDLINE = EARLY_CONSOLE + " debug"
INITRD_SIZE = 0x12345         # not a multiple of anything a loader rounds to
# 32.25 MiB: with 48 MiB of memory every BIOS loader places it (from the
# top of memory down) inside the kernel's area, K = 16 MiB to K + init_size.
CLASH_INITRD = ("clash.img", 0x2040000)
OVMF_CMDLINES = {road: EARLY_CONSOLE + " ovren.test=" + road
                 for road in ("shell", "kernel", "grub", "grubefi", "high", "handover", "probe",
                              "large", "grub32", "watchdog")}


class Paths:
    def __init__(self, build_dir):
        self.build = os.path.abspath(build_dir)
        self.work = os.path.join(self.build, "tests", "qemu")
        self.loader = os.path.join(self.work, "loader", "ovren-test-loader.elf")
        kernel_dir = os.path.join(self.build, "arch", "x86", "kernel")
        self.kernel = os.path.join(kernel_dir, "ovren_test_kernel")
        self.kernel_pad2m = os.path.join(kernel_dir, "ovren_test_kernel_pad2m")
        self.image = os.path.join(self.work, "ovren-test.img")
        # The test kernel from a linker script with an unused PHDRS entry,
        # linked by GNU ld (bfd) and by gold, and the images around them.
        self.spare_linkers = ("bfd", "gold")
        self.kernel_spare = {l: os.path.join(kernel_dir, "ovren_test_kernel_spare_" + l)
                             for l in self.spare_linkers}
        self.image_spare = {l: os.path.join(self.work, "ovren-test-spare-%s.img" % l)
                            for l in self.spare_linkers}
        self.decompressor_elf = os.path.join(self.work, "ovren-test-decompressor.elf")
        self.iso = os.path.join(self.work, "ovren-grub.iso")
        self.initrd = os.path.join(self.work, "ovren-test.initrd")
        self.iso_grub16 = os.path.join(self.work, "ovren-grub16.iso")
        self.iso_isolinux = os.path.join(self.work, "ovren-isolinux.iso")
        self.disk_syslinux = os.path.join(self.work, "ovren-syslinux.disk")
        self.initrd_large = os.path.join(self.work, "ovren-large.initrd")
        self.initrd_clash = os.path.join(self.work, "ovren-clash.initrd")
        self.iso_grub16_clash = os.path.join(self.work, "ovren-grub16-clash.iso")
        self.iso_isolinux_clash = os.path.join(self.work, "ovren-isolinux-clash.iso")
        self.logs = os.path.join(self.work, "logs")
        self.high_load = os.path.join(self.work, "efi_app", "high_load.efi")


def make_image(kernel, image, build_dir, decompressor_elf=None):
    """The boot image around `kernel`, by the project's image build (and its
    decompressor as linked, with symbols, when asked for)."""
    env = dict(os.environ, OVREN_BUILD_DIR=build_dir)
    keep = ["--decompressor-elf", decompressor_elf] if decompressor_elf else []
    subprocess.run([MKIMAGE] + keep + [kernel, image], check=True, env=env)


def image_symbols(decompressor_elf):
    """Offsets of the image's symbols from its head, for options like
    "gate={efi_call_gate32}"."""
    out = subprocess.run(["nm", decompressor_elf], check=True, capture_output=True,
                         text=True).stdout
    return {f[2]: "0x" + f[0] for f in (l.split() for l in out.splitlines()) if len(f) == 3}


def image_init_size(image):
    """The header's init_size, 0 without the image."""
    if not os.path.exists(image):
        return 0
    with open(image, "rb") as f:
        f.seek(0x260)
        return struct.unpack("<I", f.read(4))[0]


def gate64_file_offset(paths):
    """Where efi_call_gate64 lies in the image file (the head follows the
    setup sectors)."""
    with open(paths.image, "rb") as f:
        setup_sects = f.read(0x1F2)[0x1F1] or 4
    return (setup_sects + 1) * 512 + int(image_symbols(paths.decompressor_elf)["efi_call_gate64"], 16)


def initrd_bytes():
    """The test initrd: a pattern that no loader could produce by accident."""
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(INITRD_SIZE))


def clash_initrd():
    return ovmf.initrd_bytes(*CLASH_INITRD)


def make_grub_iso(image, iso):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "boot", "grub"))
        shutil.copy(image, os.path.join(root, "boot", "ovren-test.img"))
        with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as cfg:
            cfg.write("set timeout=0\nset default=0\n"
                      "menuentry \"Ovren test image\" {\n"
                      "  linux /boot/ovren-test.img %s ovren.test=grub\n"
                      "  boot\n}\n" % EARLY_CONSOLE)
        subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/i386-pc", "-o", iso, root],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_grub16_iso(image, initrd, iso):
    """GRUB for BIOS loading the image through the 16-bit protocol."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "boot", "grub"))
        shutil.copy(image, os.path.join(root, "boot", "ovren-test.img"))
        shutil.copy(initrd, os.path.join(root, "boot", "ovren-test.initrd"))
        with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as cfg:
            cfg.write("set timeout=0\nset default=0\n"
                      "menuentry \"Ovren test image, 16-bit\" {\n"
                      "  linux16 /boot/ovren-test.img %s ovren.test=grub16\n"
                      "  initrd16 /boot/ovren-test.initrd\n"
                      "  boot\n}\n" % GRUB16_CMDLINE)
        subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/i386-pc", "-o", iso, root],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


ISOLINUX_BIN = "/usr/lib/ISOLINUX/isolinux.bin"
LDLINUX_C32 = "/usr/lib/syslinux/modules/bios/ldlinux.c32"


def make_isolinux_iso(image, initrd, iso):
    """ISOLINUX (Debian's isolinux and syslinux-common) with KERNEL and INITRD."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "isolinux"))
        for f in (ISOLINUX_BIN, LDLINUX_C32):
            shutil.copy(f, os.path.join(root, "isolinux"))
        shutil.copy(image, os.path.join(root, "ovren.img"))
        shutil.copy(initrd, os.path.join(root, "initrd.img"))
        with open(os.path.join(root, "isolinux", "isolinux.cfg"), "w") as cfg:
            cfg.write("DEFAULT ovren\nPROMPT 0\nTIMEOUT 0\n"
                      "LABEL ovren\n  KERNEL /ovren.img\n  INITRD /initrd.img\n"
                      "  APPEND %s ovren.test=isolinux\n" % ISOLINUX_CMDLINE)
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", iso,
                        "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat",
                        "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", root],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


SYSLINUX_MBR = "/usr/lib/syslinux/mbr/mbr.bin"
DISK_SIZE = 64 << 20
PARTITION_START = 1 << 20


def make_syslinux_disk(image, initrd, disk):
    """A hard disk of one active FAT32 partition at 1 MiB: SYSLINUX's MBR, the
    partition made with mtools and SYSLINUX installed on it (Debian's
    syslinux, which needs no loop device), KERNEL, INITRD and APPEND."""
    sectors = (DISK_SIZE - PARTITION_START) // 512
    # Status 0x80 (active), type 0x0C (FAT32, LBA), CHS fields at their maximum.
    entry = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff",
                        PARTITION_START // 512, sectors)
    with open(SYSLINUX_MBR, "rb") as f:
        mbr = f.read(440).ljust(446, b"\0") + entry + bytes(48) + b"\x55\xaa"
    part = disk + ".part"
    with open(part, "wb") as f:
        f.write(mbr)
        f.truncate(DISK_SIZE)
    fs = "%s@@%d" % (part, PARTITION_START)
    subprocess.run(["mformat", "-i", fs, "-F", "-T", str(sectors), "-H", str(PARTITION_START // 512),
                    "-h", "64", "-s", "32", "::"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["syslinux", "--offset", str(PARTITION_START), "--install", part], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        cfg = os.path.join(tmp, "syslinux.cfg")
        with open(cfg, "w") as f:
            f.write("DEFAULT ovren\nPROMPT 0\nTIMEOUT 0\n"
                    "LABEL ovren\n  KERNEL /ovren.img\n  INITRD /initrd.img\n"
                    "  APPEND %s ovren.test=syslinux\n" % ISOLINUX_CMDLINE)
        for local, name in ((cfg, "syslinux.cfg"), (image, "ovren.img"), (initrd, "initrd.img")):
            subprocess.run(["mcopy", "-i", fs, local, "::/" + name], check=True)
    os.replace(part, disk)


def prepare(paths):
    os.makedirs(paths.work, exist_ok=True)
    make_image(paths.kernel, paths.image, paths.build, paths.decompressor_elf)
    for linker in paths.spare_linkers:
        make_image(paths.kernel_spare[linker], paths.image_spare[linker], paths.build)
    with open(paths.initrd, "wb") as f:
        f.write(initrd_bytes())
    make_grub_iso(paths.image, paths.iso)
    make_grub16_iso(paths.image, paths.initrd, paths.iso_grub16)
    make_isolinux_iso(paths.image, paths.initrd, paths.iso_isolinux)
    make_syslinux_disk(paths.image, paths.initrd, paths.disk_syslinux)
    with open(paths.initrd_large, "wb") as f:
        f.write(ovmf.large_initrd())
    with open(paths.initrd_clash, "wb") as f:
        f.write(clash_initrd())
    make_grub16_iso(paths.image, paths.initrd_clash, paths.iso_grub16_clash)
    make_isolinux_iso(paths.image, paths.initrd_clash, paths.iso_isolinux_clash)
    ovmf.prepare(paths.work, paths.image, paths.high_load, gate64_file_offset(paths),
                 OVMF_CMDLINES)
    print("built %s, %s, the ISOs, the disks and the ESPs" % (paths.image, paths.initrd))
    return 0
