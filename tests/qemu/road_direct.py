"""Loaders that enter the decompressor directly: GRUB's `linux` on BIOS and
the test loader's 32-bit and 64-bit roads (code32_start and 0x200 bytes
further), with the hostile records and alignments a packaged loader never
makes, the 32-bit start's halts, and the stop when the kernel's area holds
the ramdisk or memory that is not usable.
"""
import zlib

from boot_checks import (EARLY_CONSOLE, KERNEL_PHYS_BASE, LOADER_PML4, LOADER_SCRATCH_MARKER,
                         area_not_memory, case, expected_k, handover_common, initrd_in_area,
                         loader_entered_32, sentinel_checks)


def image_road_32(run, r, cursor=None):
    """The 32-bit road from the test loader: K, the hand-over, the record."""
    rep = run.report
    k = expected_k(r, rep["bp.kernel_alignment"])
    checks = loader_entered_32(run, r, k) + [
        ("load offset", rep["kernel.load_offset"] == k - KERNEL_PHYS_BASE),
        ("code32_start", rep["bp.code32_start"] == r),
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


CASES = {
    # GRUB's `linux` command enters code32_start in 32-bit protected mode and
    # puts "BOOT_IMAGE=<path> " before the command line.
    "grub_bios": case(
        boot="grub", timeout=300,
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
        append="road=32 load=0x90000000 align=0x80000000", expect="halt",
        machine="pc,max-ram-below-4g=3584M", memory="3328M",
        halted=("halted inside the image",
                lambda run: 0x90000000 <= run.rip < 0x90000000 + run.image_size),
        checks=[lambda run: [
            ("no decompressor output", "early console" not in run.serial),
        ]]),

    # Kernels from a linker script with an unused PHDRS entry, which GNU ld
    # and gold make an empty loadable segment at p_paddr 0 (GNU ld last, its
    # offset inside the first segment's place; gold first): the
    # decompressor moves nothing for it and the kernel starts as any other.
    "loader32_spare_phdr_gnu_ld": case(
        module="image_spare_bfd", kernel_cmdline=EARLY_CONSOLE + " ovren.test=spare_bfd",
        append="road=32 load=0x100000",
        checks=[lambda run: image_road_32(run, 0x100000)]),
    "loader32_spare_phdr_gold": case(
        module="image_spare_gold", kernel_cmdline=EARLY_CONSOLE + " ovren.test=spare_gold",
        append="road=32 load=0x100000",
        checks=[lambda run: image_road_32(run, 0x100000)]),

    # A processor without long mode: the 32-bit start halts before any output.
    "unfit_cpu_halts": case(
        kernel_cmdline=EARLY_CONSOLE,
        append="road=32 load=0x100000", cpu="qemu32", expect="halt",
        halted=("halted inside the image",
                lambda run: 0x100000 <= run.rip < 0x100000 + run.image_size),
        checks=[lambda run: [
            ("no decompressor output", "early console" not in run.serial),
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


# A kernel's area (K = 16 MiB, R = 1 MiB) that holds the ramdisk, or memory
# the map lists as reserved: each head stops with the reason before it
# writes there, from the image as loaded. (road, loader options, check)
for name, road, options, stop in (
        ("ramdisk_in_kernel_area", 32, "ramdisk=0x1080000,0x10000",
         lambda run: initrd_in_area(run, KERNEL_PHYS_BASE, 0x10000)),
        # One page below K and one inside: the first byte of the area counts.
        ("ramdisk_at_kernel_area_start", 64, "ramdisk=0xfff000,0x2000",
         lambda run: initrd_in_area(run, KERNEL_PHYS_BASE, 0x2000)),
        ("reserved_in_kernel_area", 32, "reserve=0x1080000,0x1000",
         lambda run: area_not_memory(run, KERNEL_PHYS_BASE, 0x1080000, 0x1080000)),
        ("reserved_at_kernel_area_start", 64, "reserve=0x1000000,0x1000",
         lambda run: area_not_memory(run, KERNEL_PHYS_BASE, KERNEL_PHYS_BASE, KERNEL_PHYS_BASE))):
    CASES["loader%d_%s" % (road, name)] = case(
        kernel_cmdline=EARLY_CONSOLE, append="road=%d load=0x100000 %s" % (road, options),
        expect="halt", screen=True,
        halted=("halted in the image as loaded",
                lambda run: 0x100000 <= run.linear_ip < 0x100000 + run.image_size),
        checks=[stop])

# A ramdisk right past K + init_size is no clash: the kernel receives it whole.
CASES["loader32_ramdisk_after_kernel_area"] = case(
    kernel_cmdline=EARLY_CONSOLE + " ovren.test=ramdisk_end",
    append="road=32 load=0x1000000 ramdisk=end,0x10000",
    checks=[lambda run: image_road_32(run, 0x1000000) + [
        ("ramdisk at K + init_size",
         run.report["bp.ramdisk_image"] == 0x1000000 + run.report["bp.init_size"]),
        ("ramdisk contents", run.report["initrd.crc32"] == zlib.crc32(b"\xa5" * 0x10000)),
    ]])
