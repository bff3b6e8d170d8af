#!/usr/bin/env python3
"""Checks a kernel ELF file against what the boot image's loading step relies
on: e_entry 0x1000000; loadable segments at physical addresses from 0x1000000,
each on the high mapping; each segment's destination (output + p_paddr -
0x1000000) at or below its source (output + p_offset); no destination reaching
into a later segment's source; startup_64 the first byte of the segment at
0x1000000. Usage: check_kernel_elf.py KERNEL..."""
import struct
import sys

KERNEL_PHYSICAL_BASE = 0x1000000
START_KERNEL_MAP = 0xFFFFFFFF80000000
PT_LOAD = 1


def symbols(data, shoff, shnum, shentsize):
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    for sh in sections:
        if sh[1] != 2:    # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for at in range(sh[4], sh[4] + sh[5], 24):
            name, _, _, _, value, _ = struct.unpack_from("<IBBHQQ", data, at)
            end = data.index(b"\0", strtab[4] + name)
            yield data[strtab[4] + name:end].decode(), value


def check(path):
    data = open(path, "rb").read()
    problems = []
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return ["not an ELF64 little-endian file"]
    (e_type, e_machine, _, e_entry, e_phoff, e_shoff, _, _, e_phentsize, e_phnum,
     e_shentsize, e_shnum, _) = struct.unpack_from("<HHIQQQIHHHHHH", data, 16)
    if e_machine != 62:
        problems.append("machine %d, not x86-64" % e_machine)
    if e_entry != KERNEL_PHYSICAL_BASE:
        problems.append("e_entry %#x" % e_entry)
    loads = []
    for i in range(e_phnum):
        p_type, _, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, e_phoff + i * e_phentsize)
        if p_type == PT_LOAD:
            loads.append((p_offset, p_vaddr, p_paddr, p_filesz, p_memsz))
    if len(loads) < 4:
        problems.append("only %d loadable segments" % len(loads))
    if not loads or loads[0][2] != KERNEL_PHYSICAL_BASE:
        problems.append("first loadable segment not at %#x" % KERNEL_PHYSICAL_BASE)
    for i, (offset, vaddr, paddr, filesz, memsz) in enumerate(loads):
        dest = paddr - KERNEL_PHYSICAL_BASE
        if paddr < KERNEL_PHYSICAL_BASE or vaddr - paddr != START_KERNEL_MAP:
            problems.append("segment %d at %#x/%#x off the high mapping" % (i, paddr, vaddr))
        if dest > offset:
            problems.append("segment %d: destination +%#x above its source +%#x" % (i, dest, offset))
        for j, later in enumerate(loads[i + 1:], i + 1):
            if dest + filesz > later[0]:
                problems.append("segment %d reaches into the source of segment %d" % (i, j))
        if memsz < filesz:
            problems.append("segment %d: memory size below file size" % i)
    syms = dict(symbols(data, e_shoff, e_shnum, e_shentsize))
    if syms.get("startup_64") != START_KERNEL_MAP + KERNEL_PHYSICAL_BASE:
        problems.append("startup_64 at %#x" % syms.get("startup_64", 0))
    return problems


def main():
    failed = False
    for path in sys.argv[1:]:
        problems = check(path)
        print("%s: %s" % (path, "; ".join(problems) if problems else "ok"))
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
