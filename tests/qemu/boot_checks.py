"""What a QEMU case is, and the checks that several roads share.

A road's file (road_*.py) makes its cases with case() and checks each boot's
result with its own functions and those below: what every road into the
decompressor leaves at startup_64 (handover_common), what the kernel sets up
for itself (kernel_state), where the decompressor runs (expected_k), its
stop when that area does not fit (kernel_area_stop), and the readers of the
report's lists.
"""
import re


KERNEL_PHYS_BASE = 0x1000000
EARLY_CONSOLE = "earlyprintk=serial,ttyS0,115200"
DECOMPRESSOR_OUTPUT = ("early console in decompress_kernel\r\n"
                       "\r\nDecompressing Ovren... "
                       "Parsing ELF... "
                       "done.\r\nBooting the kernel.\r\n")
LOADER_RECORD = 0x20000
LOADER_CMDLINE = 0x21000
LOADER_PML4 = 0x30000
LOADER_SCRATCH_MARKER = 0x5C5C5C5C


# The fields of a case:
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
# initrd: the initrd that "qemu" hands over: "test" (initrd_bytes()),
#       "large" (ovmf.large_initrd(), past 30 MiB) or "clash"
#       (media.clash_initrd(), 32.25 MiB); "grub16" and "isolinux" boot
#       the medium that holds the test initrd or, with "clash", that one.
# bios: the firmware: None (QEMU's own, SeaBIOS) or "qboot" (QEMU's
#       qboot.rom, which has no keyboard or clock services, no video BIOS,
#       and echoes its teletype output to COM1).
# flash: the size of OVMF's flash for "ovmf", or "ia32" for OVMF for IA-32
#       (ovmf.OVMF_FLASH).
# screen: read the text screen through QEMU's monitor once the report is
#       complete, or the machine halted (the boot then has no isa-debug-exit
#       to end it: the harness quits QEMU); screen_rows: how many 80-column
#       rows to read.
# keys: steps of (text, keys) or (text, keys, (probe, echo)): once the serial
#       port shows the text (after what the step before waited for), the keys
#       are typed through the monitor's sendkey; with a probe, only once the
#       probe key, typed until then, has been answered by its echo.
# kernel_cmdline: the kernel command line the loader hands over.
# module: "image" (the boot image around the test kernel), "image_spare_bfd"
#       or "image_spare_gold" (around the test kernel linked with a spare
#       PHDRS entry by GNU ld or gold), "kernel" or "kernel_pad2m" (test
#       kernel ELF files, entered by the loader's kernel road).
# expect: "report" (the kernel reports and QEMU exits with DEBUG_EXIT_CODE),
#       "halt" (QEMU still runs, halted, no report), or "exception" (the
#       kernel's early exception report, then halted).
# halted: for "halt" and "exception", (label, test): where the halt loop
#       lies, a test on a look at the processor (its rip, linear_ip, and the
#       image_size). The boot ends once several looks in a row find the
#       processor in a halt loop that passes the test.
# halt_after: for "halt", (text, seconds): the looks begin only `seconds`
#       after the serial port shows the text (a halt that must still hold
#       once something, such as a watchdog, would have ended it).
# timeout: seconds; a bound for a boot that goes wrong, which ends it, not
#       the time a boot takes (every boot ends once its outcome is known).
# checks: functions run on the parsed result, each a short name -> callable.

def case(**kw):
    kw.setdefault("boot", "loader")
    kw.setdefault("module", "image")
    kw.setdefault("machine", "pc")
    kw.setdefault("memory", "512M")
    kw.setdefault("cpu", None)
    kw.setdefault("expect", "report")
    kw.setdefault("timeout", 120)
    kw.setdefault("halted", None)
    kw.setdefault("halt_after", None)
    kw.setdefault("checks", [])
    kw.setdefault("kernel_cmdline", "")
    kw.setdefault("screen", False)
    kw.setdefault("screen_rows", 25)
    kw.setdefault("keys", [])
    kw.setdefault("medium", None)
    kw.setdefault("initrd", "test")
    kw.setdefault("flash", "2M")
    kw.setdefault("bios", None)
    return kw


def loader_entered_32(run, r, k):
    """The test loader's jump to the 32-bit start of the image it loaded at
    R, as the kernel saw it at K: RSI the loader's record, scratch a return
    address inside the head, CS the head's own 0x10."""
    rep = run.report
    return [
        ("K", rep["entry.run_address"] == k),
        ("RSI = the loader's record", rep["entry.rsi"] == LOADER_RECORD),
        ("scratch holds a return address inside the head as loaded",
         r <= rep["bp.scratch"] < r + 0x400),
        ("CS 0x10", rep["entry.cs"] == 0x10),
    ]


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


def reported_list(rep, prefix):
    out, i = [], 0
    while "%s%d" % (prefix, i) in rep:
        out.append(tuple(int(v, 16) for v in rep["%s%d" % (prefix, i)].split(",")))
        i += 1
    return out


def e820_table(rep):
    """The e820 table as the kernel reported it."""
    return [tuple(int(x, 0) for x in rep["bp.e820.%d" % i].split(","))
            for i in range(rep["bp.e820_entries"])]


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


def screen_lines(screen):
    """The 80x25 text screen's characters, one string per line."""
    text = bytes(screen[i] for i in range(0, len(screen), 2)).decode("latin-1")
    return [text[i:i + 80].rstrip() for i in range(0, len(text), 80)]


STOP_HALTED = "\r\n\r\n -- System halted"


def kernel_area_stop(run, message):
    """The decompressor's stop before anything is written from K on: the
    message (a regular expression, matched whole) after an empty line, then
    the halt, on the serial port, and on the screen when it was read; no
    decompression began. The match, or None."""
    m = re.search(r"\r\n\r\n(%s)%s$" % (message, re.escape(STOP_HALTED)), run.serial)
    checks = [
        ("the message, then the halt, on the serial port", m is not None),
        ("nothing decompressed", "Decompressing" not in run.serial),
    ]
    if getattr(run, "screen", None) is not None:
        checks.append(("the message on the screen", bool(m) and m.group(1) in screen_lines(run.screen)))
    return checks, m


INITRD_IN_AREA = r"Initrd 0x([0-9a-f]+)-0x([0-9a-f]+) overlaps the kernel area 0x([0-9a-f]+)-0x([0-9a-f]+)"
AREA_NOT_MEMORY = r"Kernel area 0x([0-9a-f]+)-0x([0-9a-f]+) is not usable memory from 0x([0-9a-f]+)"


def initrd_in_area(run, k, initrd_size):
    """Stopped: an initrd of initrd_size bytes lies in K..K+init_size."""
    checks, m = kernel_area_stop(run, INITRD_IN_AREA)
    if not m:
        return checks
    first, last, area_first, area_last = (int(g, 16) for g in m.groups()[1:])
    return checks + [
        ("the area K..K+init_size", (area_first, area_last) == (k, k + run.init_size - 1)),
        ("the initrd's whole size", last - first + 1 == initrd_size),
        ("the initrd inside the area", first <= area_last and last >= area_first),
    ]


def area_not_memory(run, k, lowest, highest):
    """Stopped: K..K+init_size is not all usable memory, the first address
    that is not lying in [lowest, highest]."""
    checks, m = kernel_area_stop(run, AREA_NOT_MEMORY)
    if not m:
        return checks
    area_first, area_last, unusable = (int(g, 16) for g in m.groups()[1:])
    return checks + [
        ("the area K..K+init_size", (area_first, area_last) == (k, k + run.init_size - 1)),
        ("unusable from %#x..%#x" % (lowest, highest), lowest <= unusable <= highest),
    ]
