#!/usr/bin/env python3
"""mkpe.py ELF PE: makes a PE32+ EFI application of a freestanding x86-64 ELF
linked at 0 with one PT_LOAD segment at 0x1000 (see high_load.ld).

The PE file maps that segment as its one section at the same RVA, so link
addresses are RVAs. The code must not need relocating: linked with
--emit-relocs, any absolute relocation in a loaded section is refused. A
.reloc section with one no-op entry stands for "relocatable, nothing to fix".
"""
import struct
import sys

R_X86_64_NONE, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_PC64 = 0, 2, 4, 24
SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
IMAGE_BASE = 0x10000000


def align(value, to):
    return (value + to - 1) // to * to


def read_elf(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        sys.exit("mkpe: not a little-endian ELF64 file")
    (e_entry, e_phoff, e_shoff) = struct.unpack_from("<QQQ", data, 24)
    (e_phentsize, e_phnum, e_shentsize, e_shnum) = struct.unpack_from("<HHHH", data, 54)
    loads = []
    for i in range(e_phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, p_memsz, _ = struct.unpack_from(
            "<IIQQQQQQ", data, e_phoff + i * e_phentsize)
        if p_type == 1:
            loads.append((p_offset, p_vaddr, p_filesz, p_memsz))
    if len(loads) != 1 or loads[0][1] != SECTION_ALIGNMENT:
        sys.exit("mkpe: want one PT_LOAD at 0x%x" % SECTION_ALIGNMENT)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize)
                for i in range(e_shnum)]
    for _, sh_type, _, _, sh_offset, sh_size, _, sh_info, _, sh_entsize in sections:
        if sh_type != 4 or not sections[sh_info][2] & 2:  # SHT_RELA against SHF_ALLOC
            continue
        for at in range(sh_offset, sh_offset + sh_size, sh_entsize):
            r_offset, r_info = struct.unpack_from("<QQ", data, at)
            if r_info & 0xFFFFFFFF not in (R_X86_64_NONE, R_X86_64_PC32, R_X86_64_PLT32,
                                           R_X86_64_PC64):
                sys.exit("mkpe: relocation type %d at 0x%x needs a loader"
                         % (r_info & 0xFFFFFFFF, r_offset))
    return e_entry, loads[0]


def make_pe(entry, segment, contents):
    _, vaddr, filesz, memsz = segment
    text_raw = align(filesz, FILE_ALIGNMENT)
    reloc_rva = align(vaddr + memsz, SECTION_ALIGNMENT)
    reloc = struct.pack("<IIH", 0, 10, 0)  # one block, one IMAGE_REL_BASED_ABSOLUTE
    size_of_image = reloc_rva + SECTION_ALIGNMENT

    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, 2, 0, 0, 0, 240, 0x0022)
    dirs = [(0, 0)] * 16
    dirs[5] = (reloc_rva, len(reloc))
    optional = struct.pack("<HBBIIIII", 0x20B, 0, 0, text_raw, FILE_ALIGNMENT, 0, entry, vaddr)
    optional += struct.pack("<QIIHHHHHHIIIIHHQQQQII", IMAGE_BASE, SECTION_ALIGNMENT,
                            FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0, 0, size_of_image, FILE_ALIGNMENT,
                            0, 10, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += b"".join(struct.pack("<II", *d) for d in dirs)
    assert len(optional) == 240
    text = struct.pack("<8sIIIIIIHHI", b".text", memsz, vaddr, text_raw, FILE_ALIGNMENT,
                       0, 0, 0, 0, 0xE0000060)
    relocs = struct.pack("<8sIIIIIIHHI", b".reloc", len(reloc), reloc_rva, FILE_ALIGNMENT,
                         FILE_ALIGNMENT + text_raw, 0, 0, 0, 0, 0x42000040)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + text + relocs
    out = headers.ljust(FILE_ALIGNMENT, b"\0")
    out += contents.ljust(text_raw, b"\0")
    out += reloc.ljust(FILE_ALIGNMENT, b"\0")
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = open(sys.argv[1], "rb").read()
    entry, segment = read_elf(data)
    offset, _, filesz, _ = segment
    with open(sys.argv[2], "wb") as f:
        f.write(make_pe(entry, segment, data[offset:offset + filesz]))


if __name__ == "__main__":
    main()
