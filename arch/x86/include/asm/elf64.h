// ELF64 records as the boot image reads them: the decompressor (the kernel's
// program headers) and the image build (the kernel and the linked
// decompressor). Little-endian, packed, at the offsets of the ELF format.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Maps raw ELF64 bytes onto named fields. A reader starts at the file header: e_phoff and e_phnum
// lead to the program headers, e_shoff and e_shnum to the section headers, and a section's
// sh_offset to its symbols or relocations. Packing gives the records an alignment of 1, so they
// can overlay any byte position, and the assertions stop the build if a field moves.
struct __attribute__((packed)) elf64_header {
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
static_assert(offsetof(elf64_header, e_type) == 0x10);
static_assert(offsetof(elf64_header, e_machine) == 0x12);
static_assert(offsetof(elf64_header, e_version) == 0x14);
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_header, e_flags) == 0x30);
static_assert(offsetof(elf64_header, e_ehsize) == 0x34);
static_assert(offsetof(elf64_header, e_phentsize) == 0x36);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
static_assert(offsetof(elf64_header, e_shentsize) == 0x3A);
static_assert(offsetof(elf64_header, e_shnum) == 0x3C);
static_assert(offsetof(elf64_header, e_shstrndx) == 0x3E);
static_assert(sizeof(elf64_header) == 64);

// p_offset and p_filesz locate the bytes in the file, p_memsz the room they take in memory. Where
// p_memsz is larger, the rest is zero-filled: 0x1000 in the file and 0x1800 in memory leave 0x800
// bytes to clear.
struct __attribute__((packed)) elf64_program_header {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(offsetof(elf64_program_header, p_flags) == 0x04);
static_assert(offsetof(elf64_program_header, p_offset) == 0x08);
static_assert(offsetof(elf64_program_header, p_vaddr) == 0x10);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(offsetof(elf64_program_header, p_memsz) == 0x28);
static_assert(offsetof(elf64_program_header, p_align) == 0x30);
static_assert(sizeof(elf64_program_header) == 56);

// sh_name is an offset into the section name table, which e_shstrndx selects. What sh_link and
// sh_info mean depends on sh_type.
struct __attribute__((packed)) elf64_section_header {
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    uint32_t sh_link;
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};
static_assert(offsetof(elf64_section_header, sh_type) == 0x04);
static_assert(offsetof(elf64_section_header, sh_flags) == 0x08);
static_assert(offsetof(elf64_section_header, sh_addr) == 0x10);
static_assert(offsetof(elf64_section_header, sh_offset) == 0x18);
static_assert(offsetof(elf64_section_header, sh_size) == 0x20);
static_assert(offsetof(elf64_section_header, sh_link) == 0x28);
static_assert(offsetof(elf64_section_header, sh_info) == 0x2C);
static_assert(offsetof(elf64_section_header, sh_addralign) == 0x30);
static_assert(offsetof(elf64_section_header, sh_entsize) == 0x38);
static_assert(sizeof(elf64_section_header) == 64);

// st_info holds the binding in its high four bits and the type in its low four: 0x12 is binding 1,
// type 2.
struct __attribute__((packed)) elf64_symbol {
    uint32_t st_name;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
    uint64_t st_value;
    uint64_t st_size;
};
static_assert(offsetof(elf64_symbol, st_info) == 4);
static_assert(offsetof(elf64_symbol, st_shndx) == 6);
static_assert(offsetof(elf64_symbol, st_value) == 8);
static_assert(offsetof(elf64_symbol, st_size) == 16);
static_assert(sizeof(elf64_symbol) == 24);

// r_info holds the symbol index in its upper 32 bits and the relocation type in its lower 32:
// 0x500000002 is symbol 5, type 2.
struct __attribute__((packed)) elf64_rela {
    uint64_t r_offset;
    uint64_t r_info;
    int64_t r_addend;
};
static_assert(offsetof(elf64_rela, r_info) == 8);
static_assert(offsetof(elf64_rela, r_addend) == 16);
static_assert(sizeof(elf64_rela) == 24);

constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint16_t ET_REL = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_X86_64 = 62;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_DYNAMIC = 2;
constexpr uint32_t PT_INTERP = 3;
constexpr uint32_t PT_NOTE = 4;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
// Occupies no file bytes, whatever sh_size says.
constexpr uint32_t SHT_NOBITS = 8;
// Entries have no addend field and take 16 bytes, so elf64_rela cannot step through them.
constexpr uint32_t SHT_REL = 9;
// A bit within sh_flags, to be tested with a mask, not for equality.
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint16_t SHN_UNDEF = 0;
// A reserved st_shndx value, not an index into the section headers.
constexpr uint16_t SHN_ABS = 0xFFF1;
