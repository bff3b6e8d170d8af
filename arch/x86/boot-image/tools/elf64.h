// Reading ELF64 little-endian files held whole in memory: the file header,
// program headers, section headers, symbols and RELA entries. Every accessor
// checks that what it reads lies inside the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace mkimage {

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
static_assert(offsetof(elf64_header, e_entry) == 0x18);
static_assert(offsetof(elf64_header, e_phoff) == 0x20);
static_assert(offsetof(elf64_header, e_shoff) == 0x28);
static_assert(offsetof(elf64_header, e_phnum) == 0x38);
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
static_assert(offsetof(elf64_program_header, p_offset) == 8);
static_assert(offsetof(elf64_program_header, p_paddr) == 0x18);
static_assert(offsetof(elf64_program_header, p_filesz) == 0x20);
static_assert(sizeof(elf64_program_header) == 56);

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
static_assert(offsetof(elf64_section_header, sh_addr) == 0x10);
static_assert(offsetof(elf64_section_header, sh_size) == 0x20);
static_assert(sizeof(elf64_section_header) == 64);

struct __attribute__((packed)) elf64_symbol {
    uint32_t st_name;
    uint8_t st_info;
    uint8_t st_other;
    uint16_t st_shndx;
    uint64_t st_value;
    uint64_t st_size;
};
static_assert(offsetof(elf64_symbol, st_shndx) == 6);
static_assert(offsetof(elf64_symbol, st_value) == 8);
static_assert(sizeof(elf64_symbol) == 24);

struct __attribute__((packed)) elf64_rela {
    uint64_t r_offset;
    uint64_t r_info;
    int64_t r_addend;
};
static_assert(sizeof(elf64_rela) == 24);

constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_X86_64 = 62;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_DYNAMIC = 2;
constexpr uint32_t PT_INTERP = 3;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xFFF1;

// A view of an ELF64 file. `valid()` says whether the file header, the
// program headers and the section headers lie inside the bytes; the
// accessors below may be used only then.
class elf64_file {
public:
    explicit elf64_file(const std::vector<uint8_t> &bytes);

    bool valid() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    const elf64_header &header() const { return header_; }
    const std::vector<elf64_program_header> &program_headers() const { return phdrs_; }
    const std::vector<elf64_section_header> &section_headers() const { return shdrs_; }

    std::string section_name(const elf64_section_header &section) const;
    const elf64_section_header *find_section(std::string_view name) const;
    // The bytes of a section, empty for NOBITS or a section outside the file.
    std::vector<uint8_t> section_bytes(const elf64_section_header &section) const;

    // Symbols of the (first) symbol table; empty without one.
    std::vector<elf64_symbol> symbols() const;
    std::string symbol_name(const elf64_symbol &symbol) const;
    const elf64_symbol *find_symbol(std::string_view name) const;

    // The entries of a RELA section.
    std::vector<elf64_rela> relas(const elf64_section_header &section) const;

    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    bool in_file(uint64_t offset, uint64_t size) const;
    std::string string_at(uint32_t table_section, uint32_t offset) const;

    const std::vector<uint8_t> &bytes_;
    std::string error_;
    elf64_header header_{};
    std::vector<elf64_program_header> phdrs_;
    std::vector<elf64_section_header> shdrs_;
    std::vector<elf64_symbol> symbols_;
    uint32_t symbol_strings_ = 0;
};

} // namespace mkimage
