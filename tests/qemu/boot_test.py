#!/usr/bin/env python3
"""QEMU boots of the boot image and of the test kernel.

Each case boots QEMU once with the serial port in a file, a time-out and
isa-debug-exit, then checks what came out: the decompressor's messages and
the test kernel's report ("REPORT key=value" lines, see
arch/x86/kernel/test/boot_report.cpp), or, for a boot that must stop, that the
machine sits halted where it should, without output.

  boot_test.py --list image|kernel          cases that boot the image / the bare kernel
  boot_test.py --prepare --build-dir DIR      build the test image and GRUB ISO
  boot_test.py --case NAME --build-dir DIR    run one case
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import ovmf

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
MKIMAGE = os.path.join(SOURCE_DIR, "arch", "x86", "boot-image", "tools", "mkimage")

KERNEL_PHYS_BASE = 0x1000000
DEBUG_EXIT_CODE = 33          # (0x10 << 1) | 1, written by the test kernel
EARLY_CONSOLE = "earlyprintk=serial,ttyS0,115200"
DECOMPRESSOR_OUTPUT = ("early console in decompress_kernel\r\n"
                       "\r\nDecompressing Ovren... "
                       "Parsing ELF... "
                       "done.\r\nBooting the kernel.\r\n")
LOADER_RECORD = 0x20000
LOADER_CMDLINE = 0x21000
LOADER_PML4 = 0x30000
LOADER_SCRATCH_MARKER = 0x5C5C5C5C
SETUP_DEBUG_NOTICE = "early console in setup code\r\n"
GRUB16_CMDLINE = EARLY_CONSOLE
ISOLINUX_CMDLINE = EARLY_CONSOLE + " debug"
INITRD_SIZE = 0x12345         # not a multiple of anything a loader rounds to


# --- the cases ---------------------------------------------------------------
#
# boot: "loader" (tests/qemu/loader with `module` as its module and `append`
#       as its options), "grub" (GRUB for BIOS from an ISO, `linux`), "ovmf"
#       (UEFI firmware, `road` naming how it reaches the image: see ovmf.py),
#       or a BIOS loader of the 16-bit protocol with the test initrd: "qemu"
#       (QEMU's own -kernel, -initrd, -append), "grub16" (GRUB's `linux16` and
#       `initrd16`), "isolinux" (ISOLINUX with INITRD), "syslinux" (SYSLINUX
#       with INITRD from a FAT partition of a hard disk).
# medium: how the boot medium of "grub", "grub16", "isolinux" and "syslinux"
#       is attached: "cdrom" or "disk" (the first IDE hard disk); default
#       each one's own (MEDIA).
# initrd: the initrd that "qemu" hands over: "test" (initrd_bytes()) or
#       "large" (ovmf.large_initrd(), past 30 MiB).
# flash: the size of OVMF's flash for "ovmf" (ovmf.OVMF_FLASH).
# screen: after the report, read the text screen through QEMU's monitor (the
#       boot then ends at the time-out rather than through isa-debug-exit);
#       screen_rows: how many 80-column rows to read.
# keys: steps of (text, keys): once the serial port shows the text (after
#       what the step before waited for), the keys are typed through the
#       monitor's sendkey.
# kernel_cmdline: the kernel command line the loader hands over.
# module: "image" (the boot image around the test kernel), "kernel" or
#       "kernel_pad2m" (test kernel ELF files, entered by the loader's kernel road).
# expect: "report" (the kernel reports and QEMU exits with DEBUG_EXIT_CODE),
#       "halt" (QEMU still runs at the time-out, halted, no report), or
#       "exception" (the kernel's early exception report, then halted).
# checks: functions run on the parsed result, each a short name -> callable.

def case(**kw):
    kw.setdefault("boot", "loader")
    kw.setdefault("module", "image")
    kw.setdefault("machine", "pc")
    kw.setdefault("memory", "512M")
    kw.setdefault("cpu", None)
    kw.setdefault("expect", "report")
    kw.setdefault("timeout", 60)
    kw.setdefault("checks", [])
    kw.setdefault("kernel_cmdline", "")
    kw.setdefault("screen", False)
    kw.setdefault("screen_rows", 25)
    kw.setdefault("keys", [])
    kw.setdefault("medium", None)
    kw.setdefault("initrd", "test")
    kw.setdefault("flash", "2M")
    return kw


def image_road_32(run, r, cursor=None):
    """The 32-bit road from the test loader: K, the hand-over, the record."""
    rep = run.report
    k = expected_k(r, rep["bp.kernel_alignment"])
    checks = [
        ("K", rep["entry.run_address"] == k),
        ("load offset", rep["kernel.load_offset"] == k - KERNEL_PHYS_BASE),
        ("code32_start", rep["bp.code32_start"] == r),
        ("RSI = record", rep["entry.rsi"] == LOADER_RECORD),
        ("scratch holds a return address inside the head",
         r <= rep["bp.scratch"] < r + 0x400),
        ("CS 0x10", rep["entry.cs"] == 0x10),
        ("page tables of the copy, inside K..K+init_size",
         k <= rep["entry.cr3"] < k + rep["bp.init_size"]),
        # ET (bit 4) is fixed at 1 by the processor whatever is written.
        ("CR0 paging and protection only", rep["entry.cr0"] & ~0x10 == 0x80000001),
        ("CR4 PAE", rep["entry.cr4"] & 0x20 == 0x20),
    ]
    checks += handover_common(run, k)
    if cursor is not None:
        checks += [("cursor written back", (rep["bp.orig_x"], rep["bp.orig_y"]) == cursor)]
    return checks


def handover_common(run, k):
    """What every road into the decompressor leaves at startup_64."""
    rep = run.report
    return [
        ("decompressor messages", run.decompressor_output_ok()),
        ("null data segments",
         all(rep["entry." + s] == 0 for s in ("ds", "es", "ss", "fs", "gs"))),
        ("interrupts off", rep["entry.if"] == 0),
        ("direction flag clear", rep["entry.df"] == 0),
        ("RSP inside K..K+init_size", k < rep["entry.rsp"] <= k + rep["bp.init_size"]),
        ("long mode", rep["entry.efer"] & 0x500 == 0x500),
        ("K a multiple of 2 MiB, at least 16 MiB", k % 0x200000 == 0 and k >= KERNEL_PHYS_BASE),
        ("loadflags bit 1 clear", rep["bp.loadflags"] & 0x02 == 0),
        ("sentinel 0", rep["bp.sentinel"] == 0),
        ("record as the kernel copied it", rep["record.crc32"] == rep["bp.crc32"]),
    ] + kernel_state(run, k)


def kernel_state(run, k):
    """What startup_64 and x86_64_start_kernel set up for themselves."""
    rep = run.report
    return [
        ("kernel CS and SS", (rep["kernel.cs"], rep["kernel.ss"]) == (0x10, 0x18)),
        ("kernel CR0", rep["kernel.cr0"] == 0x80050033),
        ("kernel CR4", rep["kernel.cr4"] == 0xA0),
        ("kernel page tables in its image", k <= rep["kernel.cr3"] < k + 0x1000000),
        ("kernel stack on the high mapping", rep["kernel.rsp"] >= 0xFFFFFFFF81000000),
        ("BSS cleared", rep["kernel.bss_clear"] == 1),
        ("identity map of the load area",
         (rep["kernel.identity_first"], rep["kernel.identity_last"]) ==
         (k, k + rep["kernel.image_span"] - 1)),
        ("high mapping onto K", rep["kernel.high_last"] < k + rep["kernel.image_span"]
         and rep["kernel.high_last"] >= k),
    ]


KERNEL_ALIGNMENT_MIN = 0x200000


def expected_k(r, alignment):
    """R rounded up to kernel_alignment when that is a power of two of at
    least 2 MiB (else to 2 MiB), and at least 16 MiB."""
    if alignment < KERNEL_ALIGNMENT_MIN or alignment & (alignment - 1):
        alignment = KERNEL_ALIGNMENT_MIN
    k = (r + alignment - 1) & ~(alignment - 1) & 0xFFFFFFFFFFFFFFFF
    return max(k, KERNEL_PHYS_BASE)


def alignment_road(r, alignment, k, road):
    """A kernel_alignment written by the loader: both heads take the same K."""
    def checks(run):
        rep = run.report
        common = [
            ("kernel_alignment as the loader wrote it", rep["bp.kernel_alignment"] == alignment),
            ("K", rep["entry.run_address"] == k == expected_k(r, alignment)),
            ("load offset", rep["kernel.load_offset"] == k - KERNEL_PHYS_BASE),
        ]
        if road == 32:
            return common + image_road_32(run, r)
        return common + [("entrant's page tables", rep["entry.cr3"] == LOADER_PML4)] + \
            handover_common(run, k)
    return checks


# e820 type of each UEFI memory type; 15 and above leave no entry.
E820_OF_EFI_TYPE = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4,
                    11: 2, 12: 2, 13: 2, 14: 7}
EFI32_DESCRIPTOR_SIZE = 48
EFI32_FIRST_MAP_BUFFER = 1320     # what the stub's first GetMemoryMap offers
LOADER_TYPE_UNDEFINED = 0xFF


def firmware_map(serial, title):
    """The descriptors (type, start, pages) the loader's 32-bit firmware
    listed under "EFI32 <title>"."""
    lines = [l.rstrip("\r") for l in serial.splitlines()]
    heads = [i for i, l in enumerate(lines) if l.startswith("EFI32 %s " % title)]
    if len(heads) != 1:
        return None
    count = int(re.search(r"descriptors=(0x[0-9a-f]+)", lines[heads[0]]).group(1), 16)
    descs = lines[heads[0] + 1:heads[0] + 1 + count]
    return [tuple(int(v, 16) for v in l[len("EFI32 desc="):].split(",")) for l in descs]


def e820_of(descriptors):
    """The e820 table the stub makes of a UEFI map: mapped types, each
    descriptor merged into the entry written last when it continues it."""
    entries = []
    for efi_type, start, pages in descriptors:
        if efi_type not in E820_OF_EFI_TYPE:
            continue
        kind = E820_OF_EFI_TYPE[efi_type]
        if entries and entries[-1][2] == kind and entries[-1][0] + entries[-1][1] == start:
            entries[-1][1] += pages * 4096
        else:
            entries.append([start, pages * 4096, kind])
    return [tuple(e) for e in entries]


def reported_list(rep, prefix):
    out, i = [], 0
    while "%s%d" % (prefix, i) in rep:
        out.append(tuple(int(v, 16) for v in rep["%s%d" % (prefix, i)].split(",")))
        i += 1
    return out


def efi32_road(run, r, cmdline):
    """The 32-bit EFI handover road from the loader's own firmware: the
    stub's record (efi_info, the e820 table of the final map), the gate's
    every call in the firmware's mode, the ExitBootServices retry."""
    rep = run.report
    k = KERNEL_PHYS_BASE
    first = firmware_map(run.serial, "first map") or []
    final = firmware_map(run.serial, "final map")
    systab = re.search(r"EFI32 system_table=(0x[0-9a-f]+)", run.serial)
    taken = re.search(r"EFI32 ExitBootServices: stale map key 0x[0-9a-f]+, "
                      r"an event took page (0x[0-9a-f]+)", run.serial)
    final = final or []
    return [
        ("K", rep["entry.run_address"] == k),
        ("RSI = the loader's record", rep["entry.rsi"] == LOADER_RECORD),
        ("scratch holds a return address inside the head as loaded",
         r <= rep["bp.scratch"] < r + 0x400),
        ("CS 0x10", rep["entry.cs"] == 0x10),
        ("no firmware call out of the firmware's mode, none after ExitBootServices",
         "EFI32 error" not in run.serial),
        ("the map outgrew the stub's first buffer",
         len(first) * EFI32_DESCRIPTOR_SIZE > EFI32_FIRST_MAP_BUFFER),
        ("one stale map key, then one ExitBootServices that succeeded",
         run.serial.count("EFI32 ExitBootServices: stale map key") == 1 and len(final) > 0),
        ("the retry read the map anew: it holds the page the event took",
         taken is not None and (4, int(taken.group(1), 16), 1) in reported_list(rep, "efi.desc.")),
        ("efi_info signature EL32",
         rep["bp.efi_loader_signature"] == int.from_bytes(b"EL32", "little")),
        ("efi_info system table", systab is not None and
         (rep["bp.efi_systab_hi"], rep["bp.efi_systab"]) == (0, int(systab.group(1), 16))),
        ("efi_info descriptors of 48 bytes, version 1",
         (rep["bp.efi_memdesc_size"], rep["bp.efi_memdesc_version"]) == (48, 1)),
        ("efi_info map size", rep["bp.efi_memmap_size"] == EFI32_DESCRIPTOR_SIZE * len(final)),
        ("efi_info map is the final map", reported_list(rep, "efi.desc.") == final),
        ("e820 converted from the final map", reported_list(rep, "bp.e820.") == e820_of(final)),
        ("e820 merged and skipped", 0 < len(e820_of(final)) < len(final)),
        ("alt_mem_k", rep["bp.alt_mem_k"] == 0x8000),
        ("screen_info: the firmware's GOP mode (800x600, scan line 832, BGR)",
         (rep["bp.orig_video_isVGA"], rep["si.lfb_base"], rep["si.lfb_width"],
          rep["si.lfb_height"], rep["si.lfb_depth"], rep["si.lfb_linelength"],
          rep["si.lfb_size"]) == (VIDEO_TYPE_EFI, 0xFD000000, 800, 600, 32, 832 * 4,
                                  832 * 4 * 600)),
        ("the loader's header fields kept", rep["bp.type_of_loader"] == LOADER_TYPE_UNDEFINED
         and rep["bp.cmd_line_ptr"] == LOADER_CMDLINE),
        ("command line", rep["cmdline"] == cmdline),
        ("code32_start at pref_address, which holds where the image was loaded",
         (rep["bp.code32_start"], rep["bp.pref_address"]) == (k, r)),
    ] + handover_common(run, k)


LOADER_TYPE_EFI_STUB = 0x21
LOADER_TYPE_GRUB = 0x72
VIDEO_TYPE_EFI = 0x70
OVMF_CMDLINES = {road: EARLY_CONSOLE + " ovren.test=" + road
                 for road in ("shell", "kernel", "grub", "grubefi", "high", "handover", "probe",
                              "large")}


def initrd_checks(run, files=None):
    """The "initrd=" files (by default the two of every ESP), back to back,
    as the kernel finds them."""
    both = files if files is not None else ovmf.both_initrds()
    return [
        ("ramdisk size: all files", run.report["bp.ramdisk_size"] == len(both)),
        ("ramdisk contents: all files in order",
         run.report["initrd.crc32"] == zlib.crc32(both)),
        ("ramdisk below initrd_addr_max", run.report["bp.ext_ramdisk_image"] == 0 and
         run.report["bp.ramdisk_image"] + len(both) - 1 <= 0x7FFFFFFF),
    ]


def ovmf_kernel(run):
    """QEMU's -kernel on OVMF: the image started by the firmware, -initrd
    served as the file "initrd"."""
    return efi64_road(run) + initrd_checks(run) + [
        ("type_of_loader of the stub", run.report["bp.type_of_loader"] == LOADER_TYPE_EFI_STUB),
        ("command line", run.report["cmdline"] == OVMF_CMDLINES["kernel"] + " initrd=initrd"),
    ]


def ovmf_shell(run):
    """The image started from OVMF's shell with the two files of its ESP."""
    return efi64_road(run) + initrd_checks(run) + [
        ("type_of_loader of the stub", run.report["bp.type_of_loader"] == LOADER_TYPE_EFI_STUB),
        ("command line: the load options",
         run.report["cmdline"] == ovmf.shell_command(OVMF_CMDLINES["shell"])),
        # SETUP_PCI: QEMU's VGA carries an option ROM.
        ("an option-ROM record in setup_data",
         run.report.get("setup_data.0", "").startswith("0x3,")),
    ]


def efi64_road(run):
    """What the stub's efi_main hands over on 64-bit UEFI firmware: the final
    memory map and its e820 conversion, the GOP frame buffer, its own
    descriptor table, the image moved out of the firmware's place."""
    rep = run.report
    k = rep["entry.run_address"]
    final = reported_list(rep, "efi.desc.")
    return [
        ("K from the moved image", k == expected_k(rep["bp.code32_start"], rep["bp.kernel_alignment"])),
        # The stub claimed init_size bytes at code32_start: the kernel must be
        # decompressed inside them, not at 16 MiB below a lower place.
        ("K is the moved image's own place", k == rep["bp.code32_start"]),
        ("efi_info signature EL64",
         rep["bp.efi_loader_signature"] == int.from_bytes(b"EL64", "little")),
        ("efi_info system table", rep["bp.efi_systab"] != 0),
        ("efi_info descriptors of 48 bytes, version 1",
         (rep["bp.efi_memdesc_size"], rep["bp.efi_memdesc_version"]) == (48, 1)),
        ("efi_info map size", rep["bp.efi_memmap_size"] == 48 * len(final) and len(final) > 0),
        ("e820 converted from the final map", reported_list(rep, "bp.e820.") == e820_of(final)),
        ("screen_info: the GOP frame buffer",
         rep["bp.orig_video_isVGA"] == VIDEO_TYPE_EFI and rep["si.lfb_base"] != 0 and
         rep["si.lfb_depth"] == 32 and rep["si.lfb_width"] > 0 and rep["si.lfb_height"] > 0 and
         rep["si.lfb_linelength"] >= rep["si.lfb_width"] * 4),
        ("efi_main's descriptor table", rep["entry.gdtr_limit"] == 0x800),
        ("the firmware's code segment still in CS", rep["entry.cs"] != 0x10),
        ("moved to an aligned place, the old one in pref_address",
         rep["bp.code32_start"] % rep["bp.kernel_alignment"] == 0 and
         rep["bp.pref_address"] != rep["bp.code32_start"]),
    ] + handover_common(run, k)


def widen_status32(s):
    return ((s & 0xF0000000) << 32) | (s & 0x0FFFFFFF)


def gate32_probe(run):
    """The image's efi_call_gate32 driven row by row from long mode."""
    rep = run.report
    rows = reported_list(rep, "gate.row.")
    checks = [("six rows and the report, every call through the gate",
               len(rows) == 6 and rep["gate.calls"] == 6 and rep["gate.report_mode_ok"] == 1)]
    for word, result, kept, mode_ok, low_halves, *seen in rows:
        status = word & 0xFFFFFFFF
        checks += [
            ("status %#x widened" % status, result == widen_status32(status)),
            ("status %#x: called in 32-bit protected mode, paging off" % status, mode_ok == 1),
            ("status %#x: R12-R15, DS and SS kept" % status, kept == 1),
            ("status %#x: the firmware saw the low halves of the five words" % status,
             low_halves == 1),
        ]
    return checks


def sentinel_checks(run):
    rep = run.report
    return [
        ("repaired ranges read 0", rep["bp.unreliable_nonzero.count"] == 0),
        ("kbd_status 0", rep["bp.kbd_status"] == 0),
        ("edid_info 0", rep["bp.edid_info"] == "0000000000000000"),
        ("ext fields 0", (rep["bp.ext_cmd_line_ptr"], rep["bp.ext_ramdisk_image"],
                          rep["bp.ext_ramdisk_size"]) == (0, 0, 0)),
        ("sentinel 0", rep["bp.sentinel"] == 0),
        ("ist_info kept", rep["bp.ist_info.eax"] == 0x15700001),
        ("efi_info kept", rep["bp.efi_systab"] == 0xEF15CAB1),
        ("e820 kept", rep["bp.e820_entries"] > 0 and "bp.e820.0" in rep),
        ("screen_info kept", rep["bp.orig_video_cols"] == 80 and rep["bp.orig_video_lines"] == 25),
        ("hdr kept", rep["bp.header"] == 0x53726448 and rep["bp.cmd_line_ptr"] == LOADER_CMDLINE),
    ]


def initrd_bytes():
    """The test initrd: a pattern that no loader could produce by accident."""
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(INITRD_SIZE))


def e801_k(ram_end):
    """The KiB above 1 MiB that INT 15h E801h gives for RAM up to ram_end:
    KiB up to 16 MiB, and above it whole 64 KiB blocks (q35's RAM ends off
    such a block)."""
    if ram_end <= 0x1000000:
        return (ram_end - 0x100000) // 1024
    return 15 * 1024 + (ram_end - 0x1000000) // 0x10000 * 64


def bios_road(run, memory, debug=True, initrd=None):
    """A BIOS loader of the 16-bit protocol and the real-mode setup: the
    hand-over, the record the setup filled from the BIOS, and the initrd
    (by default the test initrd)."""
    initrd = initrd if initrd is not None else initrd_bytes()
    rep = run.report
    k = expected_k(rep["bp.code32_start"], rep["bp.kernel_alignment"])
    e820 = [tuple(int(x, 0) for x in rep["bp.e820.%d" % i].split(","))
            for i in range(rep["bp.e820_entries"])]
    above_1m = [e for e in e820 if e[0] == 0x100000 and e[2] == 1]
    ram_end = above_1m[0][0] + above_1m[0][1] if above_1m else 0
    at = run.serial.find("REPORT begin=1")
    notice = SETUP_DEBUG_NOTICE + DECOMPRESSOR_OUTPUT
    return [
        ("K from code32_start", rep["entry.run_address"] == k),
        ("RSI = the setup's record, below 640 KiB", 0x10000 <= rep["entry.rsi"] < 0xA0000),
        ("heap and high load from the loader", rep["bp.loadflags"] & 0x81 == 0x81),
        ("setup notice %s" % ("then the decompressor's" if debug else "absent"),
         run.serial[:at].endswith(notice) if debug else SETUP_DEBUG_NOTICE not in run.serial),
        ("e820: low memory usable from 0", bool(e820) and e820[0][0] == 0 and e820[0][2] == 1),
        ("e820: usable from 1 MiB to near the memory given",
         memory - 0x100000 <= ram_end <= memory),
        ("e820: sorted, no overlaps",
         all(a[0] + a[1] <= b[0] for a, b in zip(e820, e820[1:]))),
        ("alt_mem_k: KiB above 1 MiB, as E801h counts them", rep["bp.alt_mem_k"] == e801_k(ram_end)),
        ("ext_mem_k: the same, at most 63 MiB",
         rep["bp.ext_mem_k"] == min((ram_end - 0x100000) // 1024, 0xFC00)),
        ("BIOS configuration table", rep["bp.sys_desc_table.length"] >= 8),
        ("ist_info EDX as passed (no SpeedStep BIOS)", rep["bp.ist_info.edx"] == 0x47534943),
        ("initrd size", rep["bp.ramdisk_size"] == len(initrd)),
        ("initrd page-aligned above 1 MiB",
         rep["bp.ramdisk_image"] % 0x1000 == 0 and rep["bp.ramdisk_image"] >= 0x100000),
        ("initrd contents", rep["initrd.crc32"] == zlib.crc32(initrd)),
    ] + handover_common(run, k)


def grub16(run):
    """GRUB's `linux16` and `initrd16`."""
    return bios_road(run, 512 << 20, debug=False) + [
        ("command line", run.report["cmdline"].endswith(GRUB16_CMDLINE + " ovren.test=grub16")),
        ("vid_mode as in the image", run.report["bp.vid_mode"] == 0xFFFF),
        ("loader identified", run.report["bp.type_of_loader"] != 0),
    ]


def screen_lines(screen):
    """The 80x25 text screen's characters, one string per line."""
    text = bytes(screen[i] for i in range(0, len(screen), 2)).decode("latin-1")
    return [text[i:i + 80].rstrip() for i in range(0, len(text), 80)]


def screen_after_setup(run):
    """The decompressor writes below the setup's line on the text screen."""
    lines = screen_lines(run.screen)
    want = ["early console in setup code", "early console in decompress_kernel", "",
            "Decompressing Ovren... Parsing ELF... done.", "Booting the kernel."]
    found = [i for i in range(len(lines)) if lines[i:i + len(want)] == want]
    return [("text screen: the setup's line, then the decompressor's", bool(found)),
            # The decompressor writes its cursor back into the record.
            ("cursor below them", bool(found) and
             (run.report["bp.orig_y"], run.report["bp.orig_x"]) == (found[0] + len(want), 0))]


ANCIENT_WARNING = "WARNING: Ancient bootloader, some functionality may be limited!\r\n"


def refused_cpu(run, explanation):
    """The setup's processor check said no: its lines, exactly, and a halt
    in the setup (QEMU's -kernel puts it below 640 KiB)."""
    return [
        ("explanation and refusal", run.serial == explanation +
         "Unable to boot - please use a kernel appropriate for your CPU.\r\n"),
        ("halted in the setup", run.linear_ip < 0xA0000),
    ]


def e820_table(rep):
    """The e820 table as the kernel reported it."""
    return [tuple(int(x, 0) for x in rep["bp.e820.%d" % i].split(","))
            for i in range(rep["bp.e820_entries"])]


def memory_above_4g(run, below_4g, above_4g):
    rep = run.report
    e820 = e820_table(rep)
    from_1m = [e for e in e820 if e[0] == 0x100000 and e[2] == 1]
    ram_end = from_1m[0][0] + from_1m[0][1] if from_1m else 0
    return [
        ("e820: usable from 1 MiB to near the memory below 4 GiB",
         below_4g - 0x100000 <= ram_end <= below_4g),
        ("e820: the memory above 4 GiB", (1 << 32, above_4g, 1) in e820),
        ("alt_mem_k: KiB from 1 MiB to the end below 4 GiB", rep["bp.alt_mem_k"] == e801_k(ram_end)),
        ("ext_mem_k: capped at 63 MiB", rep["bp.ext_mem_k"] == 0xFC00),
    ] + handover_common(run, rep["entry.run_address"])


def road_16(run, cmd_line_ptr, heap=True, loader_lines="", setup_lines=""):
    """The test loader's 16-bit road: what the loader and the setup printed,
    the record the setup built from the loader's header, the hand-over."""
    rep = run.report
    k = expected_k(rep["bp.code32_start"], rep["bp.kernel_alignment"])
    at = run.serial.find("REPORT begin=1")
    return [
        ("serial: the loader's, the setup's, the decompressor's lines",
         re.fullmatch(r"LOADER road=16 setup=0x10000 sectors=0x[0-9a-f]+\r\n" +
                      re.escape(loader_lines + setup_lines + DECOMPRESSOR_OUTPUT),
                      run.serial[:at]) is not None),
        ("RSI = the setup's record in its segment", 0x10000 <= rep["entry.rsi"] < 0x20000),
        ("loader type", rep["bp.type_of_loader"] == 0xFF),
        ("heap flag as the loader set it", bool(rep["bp.loadflags"] & 0x80) == heap),
        ("cmd_line_ptr", rep["bp.cmd_line_ptr"] == cmd_line_ptr),
        ("command line", rep["cmdline"] == EARLY_CONSOLE + " ovren.test=16"),
        ("K from code32_start", rep["entry.run_address"] == k),
        ("e820 from the BIOS", rep["bp.e820_entries"] >= 3 and e820_table(rep)[0][:1] == (0,)),
    ] + handover_common(run, k)


VIDEO_MODE_PROMPT = "Enter a video mode or \"scan\" to scan for additional modes: "
VIDEO_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n"
VIDEO_MENU_VGA = (
    "Mode: Resolution:  Type: \r\n"
    "0 F00   80x25      VGA   \r\n"
    "1 F01   80x50      VGA   \r\n"
    "2 F02   80x43      VGA   \r\n"
    "3 F03   80x28      VGA   \r\n"
    "4 F05   80x30      VGA   \r\n"
    "5 F06   80x34      VGA   \r\n"
    "6 F07   80x60      VGA   \r\n")


def video_mode_80x60(run, vid_mode):
    """80x60 text through the 8x8 font and 480 lines, and the number as given."""
    rep = run.report
    checks = [
        ("vid_mode as given", rep["bp.vid_mode"] == vid_mode),
        ("80x60", (rep["bp.orig_video_cols"], rep["bp.orig_video_lines"]) == (80, 60)),
        ("8-line characters", rep["bp.orig_video_points"] == 8),
        ("VGA", rep["bp.orig_video_isVGA"] == 1 and rep["bp.orig_video_mode"] == 3),
    ]
    if getattr(run, "screen", None):
        # Below the 25 rows drawn back, blanks in light grey on black.
        below = run.screen[25 * 160:60 * 160]
        checks.append(("rows 25-59 blank", len(below) == 35 * 160 and below == b"\x20\x07" * (35 * 80)))
    return checks


CASES = {
    # GRUB's `linux` command enters code32_start in 32-bit protected mode and
    # puts "BOOT_IMAGE=<path> " before the command line.
    "grub_bios": case(
        boot="grub", timeout=120,
        checks=[lambda run: [
            ("K from GRUB's load address", run.report["entry.run_address"] ==
             expected_k(run.report["bp.code32_start"], run.report["bp.kernel_alignment"])),
            ("CS 0x10", run.report["entry.cs"] == 0x10),
            ("command line", run.report["cmdline"] ==
             "BOOT_IMAGE=/boot/ovren-test.img " + EARLY_CONSOLE + " ovren.test=grub"),
            ("loader identified", run.report["bp.type_of_loader"] != 0),
        ] + handover_common(run, run.report["entry.run_address"])]),

    "loader32_r100000": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=r100000",
        append="road=32 load=0x100000 cursor=7,3",
        checks=[lambda run: image_road_32(run, 0x100000, cursor=(0, 7)) + [
            ("type_of_loader", run.report["bp.type_of_loader"] == 0xFF),
            ("command line", run.report["cmdline"] == EARLY_CONSOLE + " ovren.test=r100000"),
            ("e820 from the multiboot map", run.report["bp.e820_entries"] >= 3),
        ]]),

    # Unaligned R, and a command line of 2047 characters that must arrive whole.
    "loader32_r2345000_long_cmdline": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=r2345000",
        append="road=32 load=0x2345000 cmdfill=2047",
        checks=[lambda run: image_road_32(run, 0x2345000, cursor=(0, 4)) + [
            ("K 0x2400000", run.report["entry.run_address"] == 0x2400000),
            ("2047 characters", run.report["cmdline.len"] == 2047),
            ("command line", run.report["cmdline"].startswith(EARLY_CONSOLE + " ovren.test=r2345000 x")),
        ]]),

    # High R on the 32-bit road; the cursor starts on the last line, so the
    # messages scroll the screen and leave it there. QEMU's pc machine keeps
    # all of -m below 4 GiB only while it is below max-ram-below-4g.
    "loader32_rc0000000": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=rc0000000",
        append="road=32 load=0xC0000000 cursor=10,24",
        machine="pc,max-ram-below-4g=3584M", memory="3328M",
        checks=[lambda run: image_road_32(run, 0xC0000000, cursor=(0, 24)) + [
            ("K 0xC0000000", run.report["entry.run_address"] == 0xC0000000),
        ]]),

    # The 64-bit road with the record and the command line above 4 GiB.
    "loader64_record_above_4g": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=above4g",
        append="road=64 load=0x1000000 record=0x100010000 cmdline=0x100020000 noscreen",
        machine="pc,max-ram-below-4g=1G", memory="1280M",
        checks=[lambda run: [
            ("K", run.report["entry.run_address"] == 0x1000000),
            ("RSI = record", run.report["entry.rsi"] == 0x100010000),
            ("entrant's CS", run.report["entry.cs"] == 0x08),
            ("entrant's page tables", run.report["entry.cr3"] == LOADER_PML4),
            ("command line above 4 GiB",
             (run.report["bp.ext_cmd_line_ptr"], run.report["bp.cmd_line_ptr"]) == (1, 0x20000)),
            ("command line", run.report["cmdline"] == EARLY_CONSOLE + " ovren.test=above4g"),
            ("scratch untouched", run.report["bp.scratch"] == LOADER_SCRATCH_MARKER),
            ("no screen, no cursor", (run.report["bp.orig_x"], run.report["bp.orig_y"]) == (0, 0)),
        ] + handover_common(run, 0x1000000)]),

    # A record whose sentinel says its reserved ranges are garbage (and whose
    # ext_cmd_line_ptr is garbage too: the command line is found only after
    # the decompressor's repair).
    "loader32_sentinel": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=sentinel",
        append="road=32 load=0x100000 sentinel=0xff",
        checks=[lambda run: image_road_32(run, 0x100000) + sentinel_checks(run)]),

    # loadflags bit 6: the decompressor keeps the loader's segments (another
    # data selector than 0x18) on its way in.
    "loader32_keep_segments": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=keepseg",
        append="road=32 load=0x1000000 keepseg",
        checks=[lambda run: image_road_32(run, 0x1000000) + [
            ("loadflags bit 6 as set", run.report["bp.loadflags"] & 0x40 == 0x40),
        ]]),

    # Rounding R up to the alignment reaches 4 GiB, which the 32-bit road
    # cannot map: it halts where it found out, before any output.
    "loader32_alignment_past_4g_halts": case(
        kernel_cmdline=EARLY_CONSOLE,
        append="road=32 load=0x90000000 align=0x80000000", expect="halt", timeout=8,
        machine="pc,max-ram-below-4g=3584M", memory="3328M",
        checks=[lambda run: [
            ("no decompressor output", "early console" not in run.serial),
            ("halted inside the image", 0x90000000 <= run.rip < 0x90000000 + run.image_size),
        ]]),

    # The 32-bit EFI handover entry on the loader's own 32-bit firmware,
    # the image at pref_address: nothing moves.
    "loader_efi32": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=efi32",
        append="road=efi32",
        checks=[lambda run: efi32_road(run, 0x1000000, EARLY_CONSOLE + " ovren.test=efi32") + [
            ("page tables of the copy, inside K..K+init_size",
             0x1000000 <= run.report["entry.cr3"] < 0x1000000 + run.report["bp.init_size"]),
        ]]),

    # The same with the image elsewhere: the stub moves it to pref_address.
    "loader_efi32_relocated": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=efi32moved",
        append="road=efi32 load=0x2000000",
        checks=[lambda run: efi32_road(run, 0x2000000, EARLY_CONSOLE + " ovren.test=efi32moved")]),

    # UEFI: the image as an application started from OVMF's shell, its load
    # options naming two files on the ESP, one in a subdirectory.
    "ovmf_shell": case(boot="ovmf", road="shell", timeout=120, checks=[ovmf_shell]),

    # The same on the q35 machine (PCI Express, the ESP on a virtio disk
    # behind its root complex, a map with the MMCONFIG window reserved).
    "ovmf_shell_q35": case(boot="ovmf", road="shell", machine="q35", timeout=120,
                           checks=[ovmf_shell]),

    # An "initrd=" file past 30 MiB from the ESP: the stub reads it piece by
    # piece, its last piece a short one, into one place below initrd_addr_max.
    "ovmf_shell_large_initrd": case(
        boot="ovmf", road="large", timeout=120,
        checks=[lambda run: efi64_road(run) + initrd_checks(run, ovmf.large_initrd()) + [
            ("command line: the load options", run.report["cmdline"] ==
             "\\%s %s initrd=\\%s" % (ovmf.IMAGE_NAME, OVMF_CMDLINES["large"],
                                      ovmf.LARGE_INITRD[0])),
        ]]),

    # The same with 6 GiB: memory above 4 GiB in the map, the image wherever
    # the firmware puts it.
    "ovmf_shell_6g": case(
        boot="ovmf", road="shell", memory="6G", timeout=120,
        checks=[lambda run: efi64_road(run) + initrd_checks(run) + [
            ("e820 reaches above 4 GiB", any(a + n > 2**32 and t == 1 for a, n, t in
                                             reported_list(run.report, "bp.e820."))),
        ]]),

    # Our EFI test application has OVMF load the image above 4 GiB (it holds
    # every page below while LoadImage runs): the stub moves it from its run
    # address, which code32_start cannot hold.
    "ovmf_image_above_4g": case(
        boot="ovmf", road="high", memory="6G", timeout=150,
        checks=[lambda run: efi64_road(run) + initrd_checks(run) + [
            ("loaded above 4 GiB, moved from there (pref_address keeps the old place)",
             run.high_load_base >= 2**32 and
             run.high_load_base < run.report["bp.pref_address"] < run.high_load_base + 0x10000),
            ("moved below 4 GiB", run.report["bp.code32_start"] < 2**32),
            ("command line: the application's load options", run.report["cmdline"] ==
             ovmf.shell_command(OVMF_CMDLINES["high"], ovmf.HIGH_LOAD_NAME)),
        ]]),

    # The 64-bit handover entry from our EFI test application as a boot
    # loader, its record and command line above 4 GiB, the image below but
    # not at pref_address: the loader's fields stay, the stub moves the image.
    "ovmf_handover64_record_above_4g": case(
        boot="ovmf", road="handover", memory="6G", timeout=120,
        checks=[lambda run: efi64_road(run) + [
            ("RSI = the loader's record, above 4 GiB",
             run.report["entry.rsi"] == run.handover_record and run.handover_record >= 2**32),
            ("the loader's fields kept",
             (run.report["bp.type_of_loader"], run.report["bp.ext_cmd_line_ptr"],
              run.report["bp.ramdisk_image"], run.report["bp.ramdisk_size"]) ==
             (LOADER_TYPE_UNDEFINED, run.handover_record >> 32, 0, 0)),
            ("moved from the loader's place", run.report["bp.pref_address"] == run.handover_image),
            ("command line", run.report["cmdline"] == OVMF_CMDLINES["handover"]),
        ]]),

    # efi_call_gate64 under real firmware, called by our EFI test
    # application with a stand-in firmware function: the UEFI x64 call as
    # that function sees it, and what the gate keeps for its caller.
    "ovmf_gate64_probe": case(
        boot="ovmf", road="probe", timeout=120,
        checks=[lambda run: [
            ("arguments 1-4 in RCX, RDX, R8, R9, 5 and 6 above the shadow area",
             [run.gate64.get("arg%d" % i) for i in range(1, 7)] ==
             [int("%d" % i * 16, 16) for i in range(1, 7)]),
            ("stack 16-byte aligned at the call", run.gate64.get("rsp_mod16") == 8),
            ("CR0.TS clear for the firmware", run.gate64.get("ts_inside") == 0),
            ("the 64-bit status unchanged", run.gate64.get("status") == 0x800000000000000E),
            ("CR0 (TS set) and XMM0-XMM5 as before",
             (run.gate64.get("cr0_kept"), run.gate64.get("xmm_kept")) == (1, 1)),
            ("the image boots after", re.fullmatch(
                re.escape(ovmf.probe_command(0, OVMF_CMDLINES["probe"])).replace("0x0", "0x[0-9a-f]+"),
                run.report["cmdline"]) is not None),
        ]]),

    # QEMU's -kernel: OVMF starts the image itself and serves -initrd as the
    # file "initrd", naming it in the load options.
    "ovmf_kernel": case(boot="ovmf", road="kernel", timeout=120, checks=[ovmf_kernel]),

    # The same on OVMF's 4 MiB flash, the firmware a libvirt machine gets.
    "ovmf_kernel_4m_flash": case(boot="ovmf", road="kernel", flash="4M", timeout=120,
                                 checks=[ovmf_kernel]),

    # GRUB's `linux` on UEFI leaves the boot services itself and enters the
    # 32-bit start at code32_start (the decompressor's own descriptor table
    # at the hand-over shows it): the stub does not run.
    "ovmf_grub_linux": case(
        boot="ovmf", road="grub", timeout=120,
        checks=[lambda run: initrd_checks(run) + [
            ("the 32-bit start: the decompressor's table, its code segment",
             (run.report["entry.gdtr_limit"], run.report["entry.cs"]) == (0x30, 0x10)),
            ("K from GRUB's load address", run.report["entry.run_address"] ==
             expected_k(run.report["bp.code32_start"], run.report["bp.kernel_alignment"])),
            ("GRUB's efi_info", run.report["bp.efi_loader_signature"] ==
             int.from_bytes(b"EL64", "little")),
            ("type_of_loader of GRUB", run.report["bp.type_of_loader"] == LOADER_TYPE_GRUB),
            ("command line", run.report["cmdline"] ==
             "BOOT_IMAGE=/%s %s" % (ovmf.IMAGE_NAME, OVMF_CMDLINES["grub"])),
        ] + handover_common(run, run.report["entry.run_address"])]),

    # GRUB's `linuxefi` takes the 64-bit handover entry with its own record.
    "ovmf_grub_linuxefi": case(
        boot="ovmf", road="grubefi", timeout=120,
        checks=[lambda run: efi64_road(run) + initrd_checks(run) + [
            ("GRUB's load address, kept in pref_address",
             run.report["bp.pref_address"] % 0x1000 == 0),
            ("command line", run.report["cmdline"] ==
             "BOOT_IMAGE=/%s %s" % (ovmf.IMAGE_NAME, OVMF_CMDLINES["grubefi"])),
        ]]),

    # ExitBootServices refused twice: the stub's messages on the firmware's
    # console (IA-32 text output, through the gate), then the halt.
    "loader_efi32_exit_fails": case(
        kernel_cmdline=EARLY_CONSOLE, append="road=efi32 exitfail", expect="halt", timeout=8,
        checks=[lambda run: [
            ("the stub's messages", "exit_boot() failed!\r\nefi_main() failed!\r\n" in run.serial),
            ("exactly one retry", run.serial.count("EFI32 ExitBootServices: stale map key") == 2),
            ("no firmware call out of the firmware's mode", "EFI32 error" not in run.serial),
            ("halted inside the image", 0x1000000 <= run.rip < 0x1000000 + run.image_size),
        ]]),

    # The gate alone, on the loader's identity tables: statuses coming back
    # widened, arguments above 4 GiB reaching the firmware as their low half.
    "loader_gate32_probe": case(
        append="road=gate32 load=0x1000000 gate={efi_call_gate32} fwgdt={efi_firmware_gdt}",
        checks=[gate32_probe]),

    # A processor without long mode: the 32-bit start halts before any output.
    "unfit_cpu_halts": case(
        kernel_cmdline=EARLY_CONSOLE,
        append="road=32 load=0x100000", cpu="qemu32", expect="halt", timeout=8,
        checks=[lambda run: [
            ("no decompressor output", "early console" not in run.serial),
            ("halted inside the image", 0x100000 <= run.rip < 0x100000 + run.image_size),
        ]]),

    # BIOS loaders of the 16-bit protocol: the real-mode setup runs, fills
    # the record from the BIOS and enters the decompressor's 32-bit start.
    "qemu_kernel_initrd": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug ovren.test=qemu",
        checks=[lambda run: bios_road(run, 512 << 20) + [
            ("command line as appended", run.report["cmdline"] == EARLY_CONSOLE + " debug ovren.test=qemu"),
            ("vid_mode as in the image", run.report["bp.vid_mode"] == 0xFFFF),
            ("loader identified", run.report["bp.type_of_loader"] != 0),
        ]]),

    # The same on the q35 machine, whose map holds its PCI Express
    # configuration window.
    "qemu_kernel_q35_initrd": case(
        boot="qemu", machine="q35", kernel_cmdline=EARLY_CONSOLE + " debug ovren.test=q35",
        checks=[lambda run: bios_road(run, 512 << 20) + [
            ("command line as appended", run.report["cmdline"] == EARLY_CONSOLE + " debug ovren.test=q35"),
            ("e820: the MMCONFIG window reserved",
             (0xB0000000, 0x10000000, 2) in e820_table(run.report)),
        ]]),

    # An initrd past 30 MiB in 48 MiB: QEMU puts it at the top of memory,
    # right above the memory the decompressor may use (K..K+init_size), so a
    # write past that reaches it.
    "qemu_kernel_large_initrd": case(
        boot="qemu", initrd="large", memory="48M", kernel_cmdline=EARLY_CONSOLE + " ovren.test=large",
        checks=[lambda run: bios_road(run, 48 << 20, debug=False, initrd=ovmf.large_initrd()) + [
            ("initrd within 1 MiB above K+init_size",
             0 <= run.report["bp.ramdisk_image"] - (run.report["entry.run_address"] +
                                                     run.report["bp.init_size"]) < 0x100000),
        ]]),

    # Without "debug" no setup notice; 40 MiB keeps ext_mem_k below its cap.
    "qemu_kernel_40m_no_debug": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " ovren.test=qemu40m", memory="40M",
        checks=[lambda run: bios_road(run, 40 << 20, debug=False)]),

    # The setup's line on the BIOS screen, then the decompressor's messages
    # below it, from the cursor the setup recorded.
    "qemu_kernel_text_screen": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug ovren.test=screen", screen=True,
        checks=[lambda run: screen_after_setup(run) + [
            ("screen_info: 80x25 VGA text", (run.report["bp.orig_video_cols"],
                                             run.report["bp.orig_video_lines"],
                                             run.report["bp.orig_video_isVGA"]) == (80, 25, 1)),
            ("decompressor messages", run.decompressor_output_ok()),
        ]]),

    # The video step through QEMU's -kernel, which turns "vga=" into vid_mode:
    # a mode number, and the menu driven by keys.
    "qemu_kernel_vga_80x60": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug vga=0x0f07", screen=True, screen_rows=60,
        checks=[lambda run: video_mode_80x60(run, 0x0F07) + screen_after_setup(run) + [
            ("BIOS text from before the change drawn back", screen_lines(run.screen)[0].startswith("SeaBIOS")),
        ]]),

    "qemu_kernel_vga_ask": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " vga=ask",
        keys=[("Press <ENTER>", ["ret"]), (VIDEO_MODE_PROMPT, ["6", "ret"])],
        checks=[lambda run: video_mode_80x60(run, 6) + [
            ("prompt, then the menu of the VGA modes", VIDEO_PROMPT + VIDEO_MENU_VGA in run.serial),
            ("the typed entry echoed", VIDEO_MODE_PROMPT + "6\r\n" in run.serial),
        ]]),

    # A scan changes the BIOS mode, so the screen from before the prompt comes
    # back although the mode is kept (an empty entry).
    "qemu_kernel_vga_ask_scan": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " debug vga=ask", screen=True,
        keys=[("Press <ENTER>", ["ret"]), (VIDEO_MODE_PROMPT, ["s", "c", "a", "n", "ret"]),
              (VIDEO_MODE_PROMPT, ["ret"])],
        checks=[lambda run: screen_after_setup(run) + [
            ("vid_mode: kept", run.report["bp.vid_mode"] == 0x0F04),
            ("80x25", (run.report["bp.orig_video_cols"], run.report["bp.orig_video_lines"]) == (80, 25)),
            ("the menu again after the scan", run.serial.count(VIDEO_MENU_VGA) == 2),
            ("the prompt's text gone from the screen",
             not any("Press <ENTER>" in line for line in screen_lines(run.screen))),
        ]]),

    "grub16_initrd16": case(boot="grub16", timeout=120, checks=[grub16]),

    # The same ISO written to a hard disk (as onto a USB stick): GRUB starts
    # from its MBR and reads everything through the BIOS disk services.
    "grub16_initrd16_hard_disk": case(boot="grub16", medium="disk", timeout=120, checks=[grub16]),

    "isolinux_initrd": case(
        boot="isolinux", timeout=120,
        checks=[lambda run: bios_road(run, 512 << 20) + [
            ("command line", ISOLINUX_CMDLINE + " ovren.test=isolinux" in run.report["cmdline"]),
            ("loader identified", run.report["bp.type_of_loader"] != 0),
        ]]),

    # SYSLINUX from the FAT partition of a hard disk (MBR, active partition),
    # with INITRD and APPEND.
    "syslinux_hard_disk_initrd": case(
        boot="syslinux", timeout=120,
        checks=[lambda run: bios_road(run, 512 << 20) + [
            ("command line: BOOT_IMAGE, then APPEND", run.report["cmdline"].startswith(
                "BOOT_IMAGE=/ovren.img " + ISOLINUX_CMDLINE + " ovren.test=syslinux")),
            ("loader: SYSLINUX", run.report["bp.type_of_loader"] >> 4 == 3),
        ]]),

    # Processors the setup refuses, through QEMU's -kernel: its explanation,
    # then the refusal, on the early console; then it halts. (A halt is seen
    # only at the time-out, which leaves room for a loaded machine.)
    "qemu_kernel_cpu_pentium3": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE, cpu="pentium3", expect="halt", timeout=20,
        checks=[lambda run: refused_cpu(
            run, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n")]),

    "qemu_kernel_cpu_without_pae_sse2": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE, cpu="qemu64,vendor=GenuineIntel,-sse2,-pae",
        expect="halt", timeout=20,
        checks=[lambda run: refused_cpu(
            run, "This kernel requires the following features not present on the CPU:\r\n"
                 "pae sse2 \r\n")]),

    # An AMD processor without SSE2: the setup clears HWCR's SSE-disable bit
    # and reads CPUID again; QEMU's answer stays the same, so it refuses.
    "qemu_kernel_cpu_amd_without_sse2": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE, cpu="qemu64,vendor=AuthenticAMD,-sse2",
        expect="halt", timeout=20,
        checks=[lambda run: refused_cpu(
            run, "This kernel requires the following features not present on the CPU:\r\n"
                 "sse2 \r\n")]),

    # Memory above 4 GiB: E820h lists it, E801h and 88h count only what lies
    # below (88h capped at 63 MiB).
    "qemu_kernel_memory_above_4g": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE, machine="pc,max-ram-below-4g=1G", memory="1536M",
        checks=[lambda run: memory_above_4g(run, 1 << 30, 512 << 20)]),

    # The test loader's 16-bit road: the hostile cases a packaged BIOS loader
    # never makes. Setup at 0x10000, entered at 0x1000:0x200.
    "loader16": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16",
        checks=[lambda run: road_16(run, 0x1E000)]),

    # A20 masked at the jump: the setup opens it (else the decompressor at
    # 1 MiB would run at 0).
    "loader16_a20_off": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16 a20off",
        checks=[lambda run: road_16(run, 0x1E000, loader_lines="LOADER a20=off\r\n")]),

    # One setup sector too few: no setup_signature; the bell and the message
    # on the screen only, then a halt.
    "loader16_short_setup": case(
        kernel_cmdline=EARLY_CONSOLE, append="road=16 shortsetup", expect="halt", timeout=20,
        screen=True,
        checks=[lambda run: [
            ("message on the screen", any(line.endswith("No setup signature found...")
                                          for line in screen_lines(run.screen))),
            ("nothing on the serial port but the loader's lines",
             all(line.startswith("LOADER ") for line in run.serial.splitlines())),
            ("halted in the setup segment", 0x10000 <= run.linear_ip < 0x20000),
        ]]),

    # loadflags bit 7 clear: the warning, and the boot goes on without a heap.
    "loader16_ancient_bootloader": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16 noheap",
        checks=[lambda run: road_16(run, 0x1E000, heap=False, setup_lines=ANCIENT_WARNING)]),

    # cmd_line_ptr 0: cl_magic and cl_offset. Below setup_move_size (0x8000)
    # the offset counts in the setup segment (an old loader: no heap either),
    # from it on in 0x90000.
    "loader16_old_cmdline_in_segment": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16 oldcmdline=0x7F00 noheap",
        checks=[lambda run: road_16(run, 0x17F00, heap=False, setup_lines=ANCIENT_WARNING)]),

    "loader16_old_cmdline_at_90000": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16 oldcmdline=0xF000",
        checks=[lambda run: road_16(run, 0x9F000)]),

    # SS:SP in the BIOS ROM, where pushes are lost: the setup must take its
    # own stack in its segment before using one.
    "loader16_stack_in_rom": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16 stack=0xF000:0xFFF0",
        checks=[lambda run: road_16(run, 0x1E000)]),

    # A realmode_swtch hook: the setup calls it (in place of its own CLI and
    # NMI mask) right before the switch.
    "loader16_realmode_swtch": case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=16", append="road=16 hook",
        checks=[lambda run: road_16(run, 0x1E000,
                                    setup_lines="LOADER realmode_swtch hook\r\n")]),

    # The kernel ELF entered directly (no decompressor): the kernel's own
    # sentinel repair and its BSS clearing (the loader fills the BSS).
    "kernel_sentinel_repair": case(
        module="kernel", append="road=kernel sentinel=0xff",
        checks=[lambda run: sentinel_checks(run) + kernel_state(run, KERNEL_PHYS_BASE) + [
            ("record left as the loader built it", run.report["record.crc32"] != run.report["bp.crc32"]),
            ("RSI = record", run.report["entry.rsi"] == LOADER_RECORD),
        ]]),

    "kernel_above_4g": case(
        module="kernel", machine="pc,max-ram-below-4g=1G", memory="1536M",
        append="road=kernel load=0x100000000 record=0x110000000 cmdline=0x110001000 -- high",
        checks=[lambda run: kernel_state(run, 0x100000000) + [
            ("run address", run.report["entry.run_address"] == 0x100000000),
            ("load offset", run.report["kernel.load_offset"] == 0x100000000 - KERNEL_PHYS_BASE),
            ("command line", run.report["cmdline"] == "high"),
        ]]),

    # Below the link address: a negative offset that is a multiple of 2 MiB.
    "kernel_below_link_address": case(
        module="kernel", append="road=kernel load=0x800000 -- low",
        checks=[lambda run: kernel_state(run, 0x800000) + [
            ("load offset", run.report["kernel.load_offset"] == (0x800000 - KERNEL_PHYS_BASE) % 2**64),
        ]]),

    # A 2 MiB kernel whose identity map crosses a 1 GiB boundary.
    "kernel_across_1g": case(
        module="kernel_pad2m", memory="2G", append="road=kernel load=0x3FE00000 -- across",
        checks=[lambda run: kernel_state(run, 0x3FE00000) + [
            ("run address", run.report["entry.run_address"] == 0x3FE00000),
        ]]),

    "kernel_misaligned_stops": case(
        module="kernel", append="road=kernel load=0x1100000", expect="halt", timeout=6,
        checks=[lambda run: [
            ("stopped in startup_64", 0x1100000 <= run.rip < 0x1101000),
        ]]),

    "kernel_run_address_2_46_stops": case(
        module="kernel", append="road=kernel load=0x1000000 virt=0x400000000000",
        expect="halt", timeout=6,
        checks=[lambda run: [
            ("stopped in startup_64", 0x400000000000 <= run.rip < 0x400000001000),
        ]]),

    # A command line at an address no memory answers: the early exception
    # handler reports the page fault.
    "kernel_early_exception": case(
        module="kernel", append="road=kernel cmdline_ptr=0x8000000000000", expect="exception",
        timeout=6,
        checks=[lambda run: [
            ("page fault reported", re.search(r"early exception 0xe error 0x[0-9a-f]+ rip 0xffffffff81",
                                              run.serial) is not None),
            ("kernel offset line", "Kernel Offset: disabled\r\n" in run.serial),
        ]]),
}


# Alignments a loader may write over the image's 2 MiB: 0 (which once gave
# 16 MiB on the 32-bit road and 4 GiB on the 64-bit one), a value that is no
# power of two, one below 2 MiB, and a larger power of two, which counts.
# (road, kernel_alignment, K) for R = 0x2345000.
for road, alignment, k in ((32, 0, 0x2400000), (64, 0, 0x2400000), (32, 0x300001, 0x2400000),
                           (64, 0x1000, 0x2400000), (32, 0x1000000, 0x3000000)):
    CASES["loader%d_alignment_%x" % (road, alignment)] = case(
        kernel_cmdline=EARLY_CONSOLE + " ovren.test=align%x" % alignment,
        append="road=%d load=0x2345000 align=%#x" % (road, alignment),
        checks=[alignment_road(0x2345000, alignment, k, road)])


# --- files -------------------------------------------------------------------

class Paths:
    def __init__(self, build_dir):
        self.build = os.path.abspath(build_dir)
        self.work = os.path.join(self.build, "tests", "qemu")
        self.loader = os.path.join(self.work, "loader", "ovren-test-loader.elf")
        kernel_dir = os.path.join(self.build, "arch", "x86", "kernel")
        self.kernel = os.path.join(kernel_dir, "ovren_test_kernel")
        self.kernel_pad2m = os.path.join(kernel_dir, "ovren_test_kernel_pad2m")
        self.image = os.path.join(self.work, "ovren-test.img")
        self.decompressor_elf = os.path.join(self.work, "ovren-test-decompressor.elf")
        self.iso = os.path.join(self.work, "ovren-grub.iso")
        self.initrd = os.path.join(self.work, "ovren-test.initrd")
        self.iso_grub16 = os.path.join(self.work, "ovren-grub16.iso")
        self.iso_isolinux = os.path.join(self.work, "ovren-isolinux.iso")
        self.disk_syslinux = os.path.join(self.work, "ovren-syslinux.disk")
        self.initrd_large = os.path.join(self.work, "ovren-large.initrd")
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


def gate64_file_offset(paths):
    """Where efi_call_gate64 lies in the image file (the head follows the
    setup sectors)."""
    with open(paths.image, "rb") as f:
        setup_sects = f.read(0x1F2)[0x1F1] or 4
    return (setup_sects + 1) * 512 + int(image_symbols(paths.decompressor_elf)["efi_call_gate64"], 16)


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
    with open(paths.initrd, "wb") as f:
        f.write(initrd_bytes())
    make_grub_iso(paths.image, paths.iso)
    make_grub16_iso(paths.image, paths.initrd, paths.iso_grub16)
    make_isolinux_iso(paths.image, paths.initrd, paths.iso_isolinux)
    make_syslinux_disk(paths.image, paths.initrd, paths.disk_syslinux)
    with open(paths.initrd_large, "wb") as f:
        f.write(ovmf.large_initrd())
    ovmf.prepare(paths.work, paths.image, paths.high_load, gate64_file_offset(paths),
                 OVMF_CMDLINES)
    print("built %s, %s, the ISOs, the disks and the ESPs" % (paths.image, paths.initrd))
    return 0


# --- one boot ----------------------------------------------------------------

class Run:
    def __init__(self, serial, exit_code, timed_out, registers, image_size):
        self.serial = serial
        self.exit_code = exit_code
        self.timed_out = timed_out
        self.registers = registers
        self.image_size = image_size
        self.report = parse_report(serial)
        m = re.search(r"[RE]IP=([0-9a-f]+)", registers)
        self.rip = int(m.group(1), 16) if m else -1
        self.halted = "HLT=1" in registers
        m = re.search(r"^CS =[0-9a-f]+ ([0-9a-f]+)", registers, re.M)
        self.linear_ip = self.rip + (int(m.group(1), 16) if m else 0)
        m = re.search(r"HIGHLOAD image_base=(0x[0-9a-f]+)", serial)
        self.high_load_base = int(m.group(1), 16) if m else -1
        m = re.search(r"HIGHLOAD handover record=(0x[0-9a-f]+)\s+HIGHLOAD handover image=(0x[0-9a-f]+)",
                      serial)
        self.gate64 = {k: int(v, 16) for k, v in re.findall(r"GATE64 (\w+)=(0x[0-9a-f]+)", serial)}
        self.handover_record, self.handover_image = (
            (int(m.group(1), 16), int(m.group(2), 16)) if m else (-1, -1))

    def decompressor_output_ok(self):
        """The messages, exactly, right before the report."""
        at = self.serial.find("REPORT begin=1")
        return at >= 0 and self.serial[:at].endswith(DECOMPRESSOR_OUTPUT)


def parse_report(serial):
    report = {}
    for line in serial.splitlines():
        line = line.rstrip("\r")
        if not line.startswith("REPORT "):
            continue
        key, _, value = line[len("REPORT "):].partition("=")
        if key == "cmdline":
            report[key] = unescape(value)
        elif key.startswith(("bp.e820.", "efi.desc.", "gate.row.", "setup_data.")) or key == "bp.edid_info":
            report[key] = value
        else:
            report[key] = int(value, 0)
    return report


def unescape(quoted):
    text = quoted[1:-1]
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1] == "x":
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        elif text[i] == "\\":
            out.append(text[i + 1])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


# The loaders that start from a medium: the medium (a Paths attribute), and
# how it is attached unless the case says otherwise.
MEDIA = {"grub": ("iso", "cdrom"), "grub16": ("iso_grub16", "cdrom"),
         "isolinux": ("iso_isolinux", "cdrom"), "syslinux": ("disk_syslinux", "disk")}


def medium_of(c, paths):
    attr, attach = MEDIA[c["boot"]]
    return getattr(paths, attr), c["medium"] or attach


def qemu_command(c, paths, serial_log, accel="tcg"):
    cmd = ["qemu-system-x86_64", "-machine", "%s,accel=%s" % (c["machine"], accel),
           "-m", c["memory"], "-display", "none", "-no-reboot",
           "-serial", "file:" + serial_log, "-monitor", "stdio"]
    if not c["screen"]:
        cmd += ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if c["cpu"]:
        cmd += ["-cpu", c["cpu"]]
    if c["boot"] in MEDIA:
        medium, attach = medium_of(c, paths)
        if attach == "cdrom":
            cmd += ["-cdrom", medium, "-boot", "d"]
        else:
            cmd += ["-drive", "file=%s,format=raw,if=ide,snapshot=on" % medium]
    elif c["boot"] == "qemu":
        initrd = {"test": paths.initrd, "large": paths.initrd_large}[c["initrd"]]
        cmd += ["-kernel", paths.image, "-initrd", initrd, "-append", c["kernel_cmdline"]]
    elif c["boot"] == "ovmf":
        vars_dir = serial_log[:-len(".serial")] + ".vars"
        os.makedirs(vars_dir, exist_ok=True)
        cmd += ovmf.qemu_args(c["road"], paths.work, paths.image, vars_dir,
                              OVMF_CMDLINES[c["road"]], c["flash"])
    else:
        module = {"image": paths.image, "kernel": paths.kernel,
                  "kernel_pad2m": paths.kernel_pad2m}[c["module"]]
        append = c["append"]
        if "{" in append:
            append = append.format(**image_symbols(paths.decompressor_elf))
        if "--" not in append.split():
            append += " -- " + c["kernel_cmdline"]
        cmd += ["-kernel", paths.loader, "-initrd", module, "-append", append]
    return cmd


def read_serial(serial_log):
    if not os.path.exists(serial_log):
        return ""
    with open(serial_log, "rb") as f:
        return f.read().decode("latin-1")


def type_keys(proc, serial_log, steps, deadline):
    """Each step's keys through the monitor, once the serial port shows its text."""
    seen = 0
    for text, keys in steps:
        while proc.poll() is None and time.monotonic() < deadline:
            at = read_serial(serial_log).find(text, seen)
            if at >= 0:
                seen = at + len(text)
                break
            time.sleep(0.1)
        else:
            return
        for key in keys:
            proc.stdin.write("sendkey %s\n" % key)
            proc.stdin.flush()
            time.sleep(0.1)


def boot(cmd, serial_log, timeout, screen_file=None, screen_bytes=4000, keys=()):
    """Runs QEMU; at the time-out asks its monitor for the registers and quits.
    With `screen_file`, the boot ends once the report is complete: the monitor
    saves the first `screen_bytes` of the text screen there first. `keys` are
    typed as the boot goes (type_keys)."""
    if os.path.exists(serial_log):
        os.remove(serial_log)
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    timed_out, registers = False, ""
    try:
        type_keys(proc, serial_log, keys, time.monotonic() + timeout)
        if screen_file:
            deadline = time.monotonic() + timeout
            while "REPORT end=1" not in read_serial(serial_log) and time.monotonic() < deadline:
                if proc.poll() is not None:
                    break
                time.sleep(0.2)
            raise subprocess.TimeoutExpired(cmd, timeout)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        monitor = "info registers\n"
        if screen_file:
            monitor += "pmemsave 0xb8000 %d \"%s\"\n" % (screen_bytes, screen_file)
        try:
            registers, _ = proc.communicate(monitor + "quit\n", timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
    return read_serial(serial_log), proc.returncode, timed_out, registers


def needs_image(c):
    return c["boot"] != "loader" or c["module"] == "image"


def run_case(name, paths):
    c = CASES[name]
    if needs_image(c):
        if c["boot"] in MEDIA:
            needed = medium_of(c, paths)[0]
        elif c["boot"] == "ovmf":
            needed = ovmf.needed_file(paths.work, c["road"])
        else:
            needed = {"test": paths.image, "large": paths.initrd_large}[c["initrd"]]
        if not os.path.exists(needed):
            print("FAIL: %s missing (the qemu_images set-up failed?)" % needed)
            return 1
    os.makedirs(paths.logs, exist_ok=True)
    serial_log = os.path.join(paths.logs, name + ".serial")
    cmd = qemu_command(c, paths, serial_log)
    print("$ " + " ".join("'%s'" % a if " " in a else a for a in cmd))
    started = time.monotonic()
    screen_file = os.path.join(paths.logs, name + ".screen") if c["screen"] else None
    if screen_file and os.path.exists(screen_file):
        os.remove(screen_file)
    serial, code, timed_out, registers = boot(cmd, serial_log, c["timeout"], screen_file,
                                              c["screen_rows"] * 160, c["keys"])
    image_size = os.path.getsize(paths.image) if os.path.exists(paths.image) else 0
    run = Run(serial, code, timed_out, registers, image_size)
    if screen_file:
        run.screen = open(screen_file, "rb").read() if os.path.exists(screen_file) else b""
        print("--- text screen ---\n%s\n---" % "\n".join(screen_lines(run.screen)))
    print("--- serial (%.1f s) ---\n%s\n---" % (time.monotonic() - started, serial))

    results = []
    if c["expect"] == "report" and c["screen"]:
        results.append(("text screen saved", len(run.screen) == c["screen_rows"] * 160))
    elif c["expect"] == "report":
        results.append(("QEMU ended through isa-debug-exit",
                        not timed_out and code == DEBUG_EXIT_CODE))
        results.append(("complete report", "begin" in run.report and "end" in run.report))
    else:
        results.append(("still running at the time-out (no reset)", timed_out))
        results.append(("halted", run.halted))
        results.append(("no report", "REPORT" not in serial))
        if c["boot"] == "loader":
            results.append(("the loader ran", "LOADER road=" in serial))
    if all(ok for _, ok in results):
        for check in c["checks"]:
            try:
                results += check(run)
            except KeyError as missing:
                results.append(("report has %s" % missing, False))
    failed = [label for label, ok in results if not ok]
    for label, ok in results:
        print("%s %s" % ("ok  " if ok else "FAIL", label))
    if c["expect"] != "report":
        print("registers at the time-out:\n" + registers)
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", choices=("image", "kernel"))
    parser.add_argument("--prepare", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE_DIR, "build", "default"))
    args = parser.parse_args()
    if args.list:
        print(";".join(name for name, c in CASES.items()
                       if needs_image(c) == (args.list == "image")))
        return 0
    paths = Paths(args.build_dir)
    if args.prepare:
        return prepare(paths)
    if args.case not in CASES:
        parser.error("unknown case %r" % args.case)
    return run_case(args.case, paths)


if __name__ == "__main__":
    sys.exit(main())
