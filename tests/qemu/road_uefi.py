"""UEFI: OVMF starting the image as an application (from its shell, through
QEMU's -kernel, from our EFI test application), GRUB for UEFI, the 64-bit
handover entry; OVMF for IA-32 (its -kernel and GRUB for i386-efi entering
the 32-bit handover entry under the firmware's paging); and the test
loader's own 32-bit firmware for the 32-bit handover entry and the gate into
its mode, with paging off and on, and the places the stub claims. The ESPs
are ovmf.py's.
"""
import re
import zlib

import ovmf
from boot_checks import (EARLY_CONSOLE, KERNEL_PHYS_BASE, LOADER_CMDLINE, case,
                         expected_k, handover_common, loader_entered_32, reported_list)
from media import OVMF_CMDLINES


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


def firmware_pages(serial):
    """What the loader's 32-bit firmware handed out: (type, start, pages)."""
    return [tuple(int(v, 16) for v in m) for m in
            re.findall(r"EFI32 pages type=(0x[0-9a-f]+),start=(0x[0-9a-f]+),pages=(0x[0-9a-f]+)",
                       serial)]


def holds(pieces, start, size):
    """Whether one of the (type, start, pages) pieces holds [start, start + size)."""
    return any(s <= start and start + size <= s + n * 4096 for _, s, n in pieces)


def efi32_claim(run, r, k):
    """Where the stub put the image on the loader's 32-bit road, and who holds
    the memory the decompressor worked in: the stub's claim at K (or, when
    the image stayed, the loader's image), the first run's page tables in
    pages of their own, no free page written before ExitBootServices."""
    rep = run.report
    init_size = rep["bp.init_size"]
    pages = firmware_pages(run.serial)
    loaded = [d for d in firmware_map(run.serial, "first map") or [] if d[0] == 1]
    claims = [p for p in pages if p[0] == 2]
    cr3 = rep["entry.cr3"]
    return [
        ("the image runs at its own K", rep["bp.code32_start"] == k == expected_k(
            rep["bp.code32_start"], rep["bp.kernel_alignment"])),
        ("K..K+init_size claimed by the stub%s" % (", or the loader's image" if k == r else ""),
         holds(claims, k, init_size) or (k == r and holds(loaded, k, init_size))),
        ("the first run's page tables: six pages the firmware gave, outside K..K+init_size",
         (2, cr3, 6) in pages and not k - 6 * 4096 < cr3 < k + init_size),
        ("no free page written before ExitBootServices", "EFI32 free memory kept" in run.serial),
    ]


def efi32_road(run, r, cmdline, k=KERNEL_PHYS_BASE):
    """The 32-bit EFI handover road from the loader's own firmware: the
    stub's record (efi_info, the e820 table of the final map), the gate's
    every call in the firmware's mode, the ExitBootServices retry, where the
    image went (K) and who holds that memory."""
    rep = run.report
    first = firmware_map(run.serial, "first map") or []
    final = firmware_map(run.serial, "final map")
    systab = re.search(r"EFI32 system_table=(0x[0-9a-f]+)", run.serial)
    taken = re.search(r"EFI32 ExitBootServices: stale map key 0x[0-9a-f]+, "
                      r"an event took page (0x[0-9a-f]+)", run.serial)
    final = final or []
    return loader_entered_32(run, r, k) + [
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
        ("code32_start at K, pref_address where the image was loaded",
         (rep["bp.code32_start"], rep["bp.pref_address"]) == (k, r)),
    ] + efi32_claim(run, r, k) + handover_common(run, k)


def efi32_case(test, options, r, k=KERNEL_PHYS_BASE):
    """The loader's 32-bit EFI road with its options: the image loaded at R
    runs at K (efi32_road); "ovren.test=TEST" makes its command line its own."""
    line = EARLY_CONSOLE + " ovren.test=" + test
    return case(kernel_cmdline=line, append=("road=efi32 " + options).rstrip(),
                checks=[lambda run: efi32_road(run, r, line, k)])


def efi32_rows():
    """The loader's 32-bit road with loader-written alignments, load addresses
    and preferred addresses: (name, options, R, K). The image file's own
    pref_address is 16 MiB, its kernel_alignment 2 MiB; the loader's image
    occupies R..R+init_size (loader code in its map), and free memory runs
    from the image's end on."""
    return [
        # K(pref_address) = 16 MiB overlaps the loader's image: the first free
        # place aligned to 2 MiB (not 4 KiB) past it.
        ("align_1000", "align=0x1000 load=0x1100000", 0x1100000, 0x1400000),
        ("align_300000", "align=0x300000 load=0x1100000", 0x1100000, 0x1400000),
        # At a pref_address the heads round up: moved as from elsewhere.
        ("at_pref_1100000", "pref=0x1100000 load=0x1100000", 0x1100000, 0x1400000),
        # The same with the alignment lowered, under paging: once a page
        # fault in the decompression (the first run's tables at K+offset).
        ("align_1000_at_pref_1100000_pae",
         "align=0x1000 pref=0x1100000 load=0x1100000 paging=pae", 0x1100000, 0x1400000),
        # pref_address free once rounded up: claimed there.
        ("pref_1100000", "pref=0x1100000 load=0x2345000", 0x2345000, 0x1200000),
        ("align_1000000_pref_1100000", "align=0x1000000 pref=0x1100000 load=0x2345000",
         0x2345000, 0x2000000),
    ]


# OVMF's shell waits 5 s before it runs startup.nsh, or goes on at a key: the
# key once the wait shows (lost or late, it costs only the wait).
SHELL_KEYS = [("or any other key to continue.", ["ret"])]
LOADER_TYPE_EFI_STUB = 0x21
LOADER_TYPE_GRUB = 0x72
VIDEO_TYPE_EFI = 0x70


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


def efi64_road(run, signature=b"EL64"):
    """What the stub's efi_main hands over on UEFI firmware (64-bit unless
    `signature` says EL32): the final memory map and its e820 conversion,
    the GOP frame buffer, its own descriptor table, the image moved out of
    the firmware's place."""
    rep = run.report
    k = rep["entry.run_address"]
    final = reported_list(rep, "efi.desc.")
    if signature == b"EL32":
        # Long mode is the head's: its code segment, and its first run's
        # page tables, which must lie outside what the decompressor wrote.
        mode = [("CS 0x10 of the head's switch to long mode", rep["entry.cs"] == 0x10),
                ("the first run's page tables outside K..K+init_size",
                 not k - 6 * 4096 < rep["entry.cr3"] < k + rep["bp.init_size"])]
    else:
        mode = [("the firmware's code segment still in CS", rep["entry.cs"] != 0x10)]
    return mode + [
        ("K from the moved image", k == expected_k(rep["bp.code32_start"], rep["bp.kernel_alignment"])),
        # The stub claimed init_size bytes at code32_start: the kernel must be
        # decompressed inside them, not at 16 MiB below a lower place.
        ("K is the moved image's own place", k == rep["bp.code32_start"]),
        ("efi_info signature %s" % signature.decode(),
         rep["bp.efi_loader_signature"] == int.from_bytes(signature, "little")),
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
            ("status %#x: called in 32-bit protected mode, CR0, CR3 and CR4 the firmware's"
             % status, mode_ok == 1),
            ("status %#x: R12-R15, DS and SS kept" % status, kept == 1),
            ("status %#x: the firmware saw the low halves of the five words" % status,
             low_halves == 1),
        ]
    return checks


CASES = {
    # The 32-bit EFI handover entry on the loader's own 32-bit firmware,
    # the image at pref_address: nothing moves.
    "loader_efi32": efi32_case("efi32", "", 0x1000000),

    # The same on firmware that runs with paging on, as the IA-32 binding
    # allows (memory mapped one to one): 4 MiB pages without PAE, and PAE.
    "loader_efi32_paging_nopae": efi32_case("efi32nopae", "paging=nopae", 0x1000000),
    "loader_efi32_paging_pae": efi32_case("efi32pae", "paging=pae", 0x1000000),

    # The same with the image elsewhere: the stub moves it to pref_address.
    "loader_efi32_relocated": efi32_case("efi32moved", "load=0x2000000", 0x2000000),

    # UEFI: the image as an application started from OVMF's shell, its load
    # options naming two files on the ESP, one in a subdirectory.
    "ovmf_shell": case(boot="ovmf", road="shell", keys=SHELL_KEYS, timeout=300, checks=[ovmf_shell]),

    # The same on the q35 machine (PCI Express, the ESP on a virtio disk
    # behind its root complex, a map with the MMCONFIG window reserved).
    "ovmf_shell_q35": case(boot="ovmf", road="shell", keys=SHELL_KEYS, machine="q35", timeout=300,
                           checks=[ovmf_shell]),

    # An "initrd=" file past 30 MiB from the ESP: the stub reads it piece by
    # piece, its last piece a short one, into one place below initrd_addr_max.
    "ovmf_shell_large_initrd": case(
        boot="ovmf", road="large", keys=SHELL_KEYS, timeout=300,
        checks=[lambda run: efi64_road(run) + initrd_checks(run, ovmf.large_initrd()) + [
            ("command line: the load options", run.report["cmdline"] ==
             "\\%s %s initrd=\\%s" % (ovmf.IMAGE_NAME, OVMF_CMDLINES["large"],
                                      ovmf.LARGE_INITRD[0])),
        ]]),

    # The same with 6 GiB: memory above 4 GiB in the map, the image wherever
    # the firmware puts it.
    "ovmf_shell_6g": case(
        boot="ovmf", road="shell", keys=SHELL_KEYS, memory="6G", timeout=300,
        checks=[lambda run: efi64_road(run) + initrd_checks(run) + [
            ("e820 reaches above 4 GiB", any(a + n > 2**32 and t == 1 for a, n, t in
                                             reported_list(run.report, "bp.e820."))),
        ]]),

    # Our EFI test application has OVMF load the image above 4 GiB (it holds
    # every page below while LoadImage runs): the stub moves it from its run
    # address, which code32_start cannot hold.
    "ovmf_image_above_4g": case(
        boot="ovmf", road="high", keys=SHELL_KEYS, memory="6G", timeout=300,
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
        boot="ovmf", road="handover", keys=SHELL_KEYS, memory="6G", timeout=300,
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
        boot="ovmf", road="probe", keys=SHELL_KEYS, timeout=300,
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
    "ovmf_kernel": case(boot="ovmf", road="kernel", timeout=300, checks=[ovmf_kernel]),

    # The same on OVMF's 4 MiB flash, the firmware a libvirt machine gets.
    "ovmf_kernel_4m_flash": case(boot="ovmf", road="kernel", flash="4M", timeout=300,
                                 checks=[ovmf_kernel]),

    # GRUB's `linux` on UEFI leaves the boot services itself and enters the
    # 32-bit start at code32_start (the decompressor's own descriptor table
    # at the hand-over shows it): the stub does not run.
    "ovmf_grub_linux": case(
        boot="ovmf", road="grub", timeout=300,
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
        boot="ovmf", road="grubefi", timeout=300,
        checks=[lambda run: efi64_road(run) + initrd_checks(run) + [
            ("GRUB's load address, kept in pref_address",
             run.report["bp.pref_address"] % 0x1000 == 0),
            ("command line", run.report["cmdline"] ==
             "BOOT_IMAGE=/%s %s" % (ovmf.IMAGE_NAME, OVMF_CMDLINES["grubefi"])),
        ]]),

    # ExitBootServices refused twice: the stub's messages on the firmware's
    # console (IA-32 text output, through the gate), the watchdog turned off,
    # then the halt.
    "loader_efi32_exit_fails": case(
        kernel_cmdline=EARLY_CONSOLE, append="road=efi32 exitfail", expect="halt",
        halted=("halted inside the image",
                lambda run: 0x1000000 <= run.rip < 0x1000000 + run.image_size),
        checks=[lambda run: [
            ("the stub's messages, then the watchdog off", "exit_boot() failed!\r\n"
             "efi_main() failed!\r\nEFI32 watchdog timeout=0x0,code=0x0,size=0x0,data=0x0\r\n"
             in run.serial),
            ("exactly one retry", run.serial.count("EFI32 ExitBootServices: stale map key") == 2),
            ("no firmware call out of the firmware's mode", "EFI32 error" not in run.serial),
        ]]),

    # The gate alone, on the loader's identity tables: statuses coming back
    # widened, arguments above 4 GiB reaching the firmware as their low half,
    # the firmware entered in its own mode: paging off, or on without or
    # with PAE.
    "loader_gate32_probe": case(
        append="road=gate32 load=0x1000000 gate={efi_call_gate32} fwgdt={efi_firmware_gdt} "
               "fwpaging={efi_firmware_paging}",
        checks=[gate32_probe]),
    "loader_gate32_probe_paging_nopae": case(
        append="road=gate32 load=0x1000000 gate={efi_call_gate32} fwgdt={efi_firmware_gdt} "
               "fwpaging={efi_firmware_paging} paging=nopae",
        checks=[gate32_probe]),
    "loader_gate32_probe_paging_pae": case(
        append="road=gate32 load=0x1000000 gate={efi_call_gate32} fwgdt={efi_firmware_gdt} "
               "fwpaging={efi_firmware_paging} paging=pae",
        checks=[gate32_probe]),

    # OVMF for IA-32 (Debian's ovmf-ia32) runs its boot services with paging
    # on (PAE). Its -kernel loader enters the 32-bit handover entry with
    # -initrd as the ramdisk and -append as the command line.
    "ovmf_ia32_kernel": case(
        boot="ovmf", road="kernel", flash="ia32", machine=ovmf.IA32_MACHINE, timeout=300,
        checks=[lambda run: efi64_road(run, b"EL32") + initrd_checks(run) + [
            ("command line", run.report["cmdline"] == OVMF_CMDLINES["kernel"]),
        ]]),

    # GRUB for i386-efi on it: `linuxefi` and `initrdefi` take the 32-bit
    # handover entry with GRUB's record.
    "ovmf_ia32_grub_linuxefi": case(
        boot="ovmf", road="grub32", flash="ia32", machine=ovmf.IA32_MACHINE, timeout=300,
        checks=[lambda run: efi64_road(run, b"EL32") + initrd_checks(run) + [
            ("command line", run.report["cmdline"] ==
             "BOOT_IMAGE=/%s %s" % (ovmf.IMAGE_NAME, OVMF_CMDLINES["grub32"])),
        ]]),

    # A failed stub stays halted: our EFI test application arms the
    # firmware's watchdog for a few seconds, as a boot manager arms its five
    # minutes, and starts the image with an "initrd=" file the ESP lacks. Long
    # after the watchdog would have reset the machine (QEMU runs with
    # -no-reboot), it still sits at one halt instruction in the image.
    "ovmf_failed_stub_stays_halted": case(
        boot="ovmf", road="watchdog", keys=SHELL_KEYS, expect="halt", timeout=300,
        halt_after=("HIGHLOAD watchdog=", 3 * ovmf.WATCHDOG_SECONDS),
        halted=("halted inside the image",
                lambda run: 0 <= run.high_load_base <= run.rip < run.high_load_base + run.image_size),
        checks=[lambda run: [
            ("the application armed the watchdog",
             "HIGHLOAD watchdog=0x%016x" % ovmf.WATCHDOG_SECONDS in run.serial),
            ("the stub's messages", run.serial.count("Failed to open file: %s" %
                                                     ovmf.MISSING_INITRD) == 2 and
             "Trying to load files to higher address" in run.serial),
        ]]),
}

for _name, _options, _r, _k in efi32_rows():
    CASES["loader_efi32_" + _name] = efi32_case("efi32" + _name, _options, _r, _k)
