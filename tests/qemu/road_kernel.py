"""The kernel's own cases: the test kernel's ELF file entered directly by the
test loader's kernel road (no decompressor), at run addresses and with
records the decompressor would never hand over.
"""
import re

from boot_checks import KERNEL_PHYS_BASE, LOADER_RECORD, case, kernel_state, sentinel_checks

KERNEL_TEXT = 0xFFFFFFFF81000000    # the kernel's link address on its high mapping


CASES = {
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
        module="kernel", append="road=kernel load=0x1100000", expect="halt",
        halted=("stopped in startup_64", lambda run: 0x1100000 <= run.rip < 0x1101000)),

    "kernel_run_address_2_46_stops": case(
        module="kernel", append="road=kernel load=0x1000000 virt=0x400000000000",
        expect="halt",
        halted=("stopped in startup_64", lambda run: 0x400000000000 <= run.rip < 0x400000001000)),

    # A command line at an address no memory answers: the early exception
    # handler reports the page fault.
    "kernel_early_exception": case(
        module="kernel", append="road=kernel cmdline_ptr=0x8000000000000", expect="exception",
        halted=("halted in the kernel's text", lambda run: KERNEL_TEXT <= run.rip < KERNEL_TEXT + 0x1000000),
        checks=[lambda run: [
            ("page fault reported", re.search(r"early exception 0xe error 0x[0-9a-f]+ rip 0xffffffff81",
                                              run.serial) is not None),
            ("kernel offset line", "Kernel Offset: disabled\r\n" in run.serial),
        ]]),
}
