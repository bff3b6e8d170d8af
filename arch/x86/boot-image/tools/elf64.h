// Reading ELF64 little-endian files held whole in memory: the file header,
// program headers, section headers, symbols and RELA entries. Every accessor
// checks that what it reads lies inside the file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include <asm/elf64.h>

#include "file_piece.h"

namespace mkimage {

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
    // Whether the section's bytes lie inside the file (NOBITS ones have none).
    bool section_in_file(const elf64_section_header &section) const;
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

// The value (and size) of the defined symbol `name`; false, with "symbol
// NAME missing" in `error`, when there is none.
bool symbol_value(const elf64_file &elf, const char *name, uint64_t *value, std::string *error,
                  uint64_t *size = nullptr);

// The loaded bytes of an ELF from address 0 up to `end`: its allocated
// sections with contents at their addresses, zero elsewhere.
std::vector<uint8_t> loaded_bytes(const elf64_file &elf, uint64_t end);

// The same bytes as pieces of a file, without a copy: the sections'
// contents in the ELF's bytes, in address order, and the zeros between
// them. Returns "" or why not (sections that overlap or lie outside the file).
std::string loaded_pieces(const elf64_file &elf, uint64_t end, std::vector<file_piece> *pieces);

} // namespace mkimage
