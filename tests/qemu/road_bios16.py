"""BIOS loaders of the 16-bit protocol, on SeaBIOS: QEMU's own -kernel, GRUB's
`linux16`, ISOLINUX, SYSLINUX from a hard disk, and the test loader's 16-bit
road with the hostile set-ups a packaged loader never makes. The real-mode
setup runs: it fills the record from the BIOS, refuses unfit processors and
enters the decompressor's 32-bit start.
"""
import re
import zlib

import ovmf
from boot_checks import (DECOMPRESSOR_OUTPUT, EARLY_CONSOLE, KERNEL_PHYS_BASE, area_not_memory,
                         case, e820_table, expected_k, handover_common, initrd_in_area,
                         screen_lines)
from media import CLASH_INITRD, GRUB16_CMDLINE, ISOLINUX_CMDLINE, initrd_bytes

SETUP_DEBUG_NOTICE = "early console in setup code\r\n"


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


ANCIENT_WARNING = "WARNING: Ancient bootloader, some functionality may be limited!\r\n"


def refused_cpu(cpu, explanation):
    """A processor the setup refuses, through QEMU's -kernel: its explanation
    and the refusal, exactly, on the early console; then it halts in the
    setup, which QEMU's -kernel puts below 640 KiB."""
    return case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE, cpu=cpu, expect="halt",
        halted=("halted in the setup", lambda run: run.linear_ip < 0xA0000),
        checks=[lambda run: [
            ("explanation and refusal", run.serial == explanation +
             "Unable to boot - please use a kernel appropriate for your CPU.\r\n"),
        ]])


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


# The decompressor's stop runs in the image as loaded, at 1 MiB on this road.
AREA_STOP_HALT = ("halted in the image at 1 MiB",
                  lambda run: 0x100000 <= run.linear_ip < 0x100000 + run.image_size)


CASES = {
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

    # The images around the test kernel linked with a spare PHDRS entry by
    # GNU ld and by gold (an empty loadable segment at p_paddr 0) through
    # QEMU's own loader on SeaBIOS.
    "qemu_kernel_spare_phdr_gnu_ld": case(
        boot="qemu", module="image_spare_bfd", kernel_cmdline=EARLY_CONSOLE + " ovren.test=spare_bfd",
        checks=[lambda run: bios_road(run, 512 << 20, debug=False)]),
    "qemu_kernel_spare_phdr_gold": case(
        boot="qemu", module="image_spare_gold", kernel_cmdline=EARLY_CONSOLE + " ovren.test=spare_gold",
        checks=[lambda run: bios_road(run, 512 << 20, debug=False)]),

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

    "grub16_initrd16": case(boot="grub16", timeout=300, checks=[grub16]),

    # The same ISO written to a hard disk (as onto a USB stick): GRUB starts
    # from its MBR and reads everything through the BIOS disk services.
    "grub16_initrd16_hard_disk": case(boot="grub16", medium="disk", timeout=300, checks=[grub16]),

    "isolinux_initrd": case(
        boot="isolinux", timeout=300,
        checks=[lambda run: bios_road(run, 512 << 20) + [
            ("command line", ISOLINUX_CMDLINE + " ovren.test=isolinux" in run.report["cmdline"]),
            ("loader identified", run.report["bp.type_of_loader"] != 0),
        ]]),

    # SYSLINUX from the FAT partition of a hard disk (MBR, active partition),
    # with INITRD and APPEND.
    "syslinux_hard_disk_initrd": case(
        boot="syslinux", timeout=300,
        checks=[lambda run: bios_road(run, 512 << 20) + [
            ("command line: BOOT_IMAGE, then APPEND", run.report["cmdline"].startswith(
                "BOOT_IMAGE=/ovren.img " + ISOLINUX_CMDLINE + " ovren.test=syslinux")),
            ("loader: SYSLINUX", run.report["bp.type_of_loader"] >> 4 == 3),
        ]]),

    # Processors the setup refuses, through QEMU's -kernel: its explanation,
    # then the refusal, on the early console; then it halts (with interrupts
    # on, so a look may find it woken by the timer: several looks judge it).
    "qemu_kernel_cpu_pentium3": refused_cpu(
        "pentium3", "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"),
    "qemu_kernel_cpu_without_pae_sse2": refused_cpu(
        "qemu64,vendor=GenuineIntel,-sse2,-pae",
        "This kernel requires the following features not present on the CPU:\r\npae sse2 \r\n"),
    # An AMD processor without SSE2: the setup clears HWCR's SSE-disable bit
    # and reads CPUID again; QEMU's answer stays the same, so it refuses.
    "qemu_kernel_cpu_amd_without_sse2": refused_cpu(
        "qemu64,vendor=AuthenticAMD,-sse2",
        "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n"),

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
        kernel_cmdline=EARLY_CONSOLE, append="road=16 shortsetup", expect="halt",
        screen=True, halted=("halted in the setup segment",
                             lambda run: 0x10000 <= run.linear_ip < 0x20000),
        checks=[lambda run: [
            ("message on the screen", any(line.endswith("No setup signature found...")
                                          for line in screen_lines(run.screen))),
            ("nothing on the serial port but the loader's lines",
             all(line.startswith("LOADER ") for line in run.serial.splitlines())),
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

    # 18 MiB: the smallest machine with room for the kernel's area.
    "qemu_kernel_18m": case(
        boot="qemu", kernel_cmdline=EARLY_CONSOLE + " ovren.test=18m", memory="18M",
        checks=[lambda run: bios_road(run, 18 << 20, debug=False)]),
}


# 48 MiB and a 32.25 MiB initrd: each loader places it (from the top of
# memory down, from what the header asks for) inside K..K+init_size, K being
# 16 MiB here. The decompressor stops with the clash, before anything is
# written there: the kernel never receives changed bytes.
LOADER_NAMES = {"qemu": "qemu_kernel", "grub16": "grub16", "isolinux": "isolinux"}
for boot in ("qemu", "grub16", "isolinux"):
    CASES["%s_initrd_in_kernel_area" % LOADER_NAMES[boot]] = case(
        boot=boot, initrd="clash", memory="48M", kernel_cmdline=EARLY_CONSOLE,
        expect="halt", halted=AREA_STOP_HALT, screen=True, timeout=300,
        checks=[lambda run: initrd_in_area(run, KERNEL_PHYS_BASE, CLASH_INITRD[1])])

# 16 and 17 MiB: K..K+init_size runs past the end of memory; the stop names
# it, where the machine used to reset. (isapc's own processor is a 486.)
for boot, machine, megabytes in (("qemu", "pc", 16), ("qemu", "pc", 17), ("qemu", "isapc", 16),
                                 ("qemu", "isapc", 17), ("grub16", "pc", 17), ("isolinux", "pc", 16)):
    CASES["%s%s_%dm" % (LOADER_NAMES[boot], "" if machine == "pc" else "_" + machine, megabytes)] = case(
        boot=boot, machine=machine, cpu="qemu64" if machine == "isapc" else None,
        memory="%dM" % megabytes, kernel_cmdline=EARLY_CONSOLE + " debug",
        expect="halt", halted=AREA_STOP_HALT, screen=True, timeout=300,
        checks=[lambda run, end=megabytes << 20: area_not_memory(run, KERNEL_PHYS_BASE,
                                                                 KERNEL_PHYS_BASE, end)])
