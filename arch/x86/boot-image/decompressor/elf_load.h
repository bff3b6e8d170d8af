// Moving the kernel's loadable ELF segments to their places.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot {

// Where the kernel proper is linked; a segment's place is the output address
// plus its physical address less this.
constexpr uint64_t kernel_physical_base = 0x1000000;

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

constexpr uint32_t PT_LOAD = 1;

// Moves each PT_LOAD segment of the ELF image inflated at `output` from
// output + p_offset to output + p_paddr - kernel_physical_base.
void load_elf_segments(uint64_t output);

} // namespace boot
