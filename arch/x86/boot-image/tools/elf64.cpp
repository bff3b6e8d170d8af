/*
 * Parses an ELF64 file held in memory and lays out its loaded contents by address. The constructor
 * copies the headers and the first symbol table into vectors of their own, stopping at the first
 * error, while section contents stay in the caller's bytes. Lookups by name go through one bounded
 * string reader, and ranges are tested by one overflow-safe check. The free functions at the end
 * build on these to fetch a symbol's value or to give the loaded range as a flat copy or as
 * pieces.
 */
#include "elf64.h"

#include <string.h>

#include <algorithm>

namespace mkimage {

// Only a reference to `bytes` is kept, so the vector must outlive this object and stay unchanged.
elf64_file::elf64_file(const std::vector<uint8_t> &bytes) : bytes_(bytes)
{
    // The size test comes first so that memcmp and the header copy have enough bytes. The literal
    // is split because "E" would otherwise be read as another hex digit of the escape.
    if (bytes.size() < sizeof(elf64_header) || memcmp(bytes.data(), "\x7f" "ELF", 4) != 0) {
        error_ = "not an ELF file";
        return;
    }
    memcpy(&header_, bytes.data(), sizeof header_);
    if (header_.e_ident[4] != ELFCLASS64 || header_.e_ident[5] != ELFDATA2LSB) {
        error_ = "not a 64-bit little-endian ELF file";
        return;
    }
    if (header_.e_phnum != 0) {
        if (header_.e_phentsize != sizeof(elf64_program_header) ||
            !in_file(header_.e_phoff, uint64_t(header_.e_phnum) * sizeof(elf64_program_header))) {
            error_ = "program headers lie outside the file";
            return;
        }
        phdrs_.resize(header_.e_phnum);
        memcpy(phdrs_.data(), bytes.data() + header_.e_phoff, phdrs_.size() * sizeof phdrs_[0]);
    }
    if (header_.e_shnum != 0) {
        if (header_.e_shentsize != sizeof(elf64_section_header) ||
            !in_file(header_.e_shoff, uint64_t(header_.e_shnum) * sizeof(elf64_section_header))) {
            error_ = "section headers lie outside the file";
            return;
        }
        shdrs_.resize(header_.e_shnum);
        memcpy(shdrs_.data(), bytes.data() + header_.e_shoff, shdrs_.size() * sizeof shdrs_[0]);
    }
    for (const elf64_section_header &s : shdrs_) {
        if (s.sh_type != SHT_SYMTAB)
            continue;
        if (s.sh_entsize != sizeof(elf64_symbol) || !in_file(s.sh_offset, s.sh_size)) {
            error_ = "symbol table lies outside the file";
            return;
        }
        // The division drops a trailing partial entry: 50 bytes of 24-byte symbols give 2.
        symbols_.resize(s.sh_size / sizeof(elf64_symbol));
        // An empty vector's data() may be null, which memcpy must never get.
        if (!symbols_.empty())
            memcpy(symbols_.data(), bytes.data() + s.sh_offset, symbols_.size() * sizeof symbols_[0]);
        // For a symbol table, sh_link is the index of the section with its names; string_at checks
        // that index when a name is read.
        symbol_strings_ = s.sh_link;
        break;
    }
}

bool elf64_file::in_file(uint64_t offset, uint64_t size) const
{
    // Adding offset and size could wrap around for values from a damaged header. In a 100-byte
    // file, offset 90 accepts size 10 and refuses 11.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
}

std::string elf64_file::string_at(uint32_t table_section, uint32_t offset) const
{
    if (table_section >= shdrs_.size())
        return {};
    const elf64_section_header &table = shdrs_[table_section];
    if (!in_file(table.sh_offset, table.sh_size) || offset >= table.sh_size)
        return {};
    const char *start = reinterpret_cast<const char *>(bytes_.data() + table.sh_offset + offset);
    // The length is bounded by the table's end, so a name without a terminating zero stops there.
    return std::string(start, strnlen(start, table.sh_size - offset));
}

std::string elf64_file::section_name(const elf64_section_header &section) const
{
    return string_at(header_.e_shstrndx, section.sh_name);
}

// The result points into this object's own header vector and is valid only as long as the object
// is.
const elf64_section_header *elf64_file::find_section(std::string_view name) const
{
    for (const elf64_section_header &s : shdrs_)
        if (section_name(s) == name)
            return &s;
    return nullptr;
}

bool elf64_file::section_in_file(const elf64_section_header &section) const
{
    return section.sh_type == SHT_NOBITS || in_file(section.sh_offset, section.sh_size);
}

std::vector<uint8_t> elf64_file::section_bytes(const elf64_section_header &section) const
{
    if (section.sh_type == SHT_NOBITS || !in_file(section.sh_offset, section.sh_size))
        return {};
    return std::vector<uint8_t>(bytes_.begin() + section.sh_offset,
                                bytes_.begin() + section.sh_offset + section.sh_size);
}

std::vector<elf64_symbol> elf64_file::symbols() const
{
    return symbols_;
}

std::string elf64_file::symbol_name(const elf64_symbol &symbol) const
{
    return string_at(symbol_strings_, symbol.st_name);
}

const elf64_symbol *elf64_file::find_symbol(std::string_view name) const
{
    // Undefined entries are mere references without a usable value, so they are passed over; the
    // first defined match wins.
    for (const elf64_symbol &s : symbols_)
        if (s.st_shndx != SHN_UNDEF && symbol_name(s) == name)
            return &s;
    return nullptr;
}

std::vector<elf64_rela> elf64_file::relas(const elf64_section_header &section) const
{
    std::vector<elf64_rela> entries;
    if (section.sh_type != SHT_RELA || !in_file(section.sh_offset, section.sh_size))
        return entries;
    entries.resize(section.sh_size / sizeof(elf64_rela));
    if (!entries.empty())
        memcpy(entries.data(), bytes_.data() + section.sh_offset, entries.size() * sizeof entries[0]);
    return entries;
}

bool symbol_value(const elf64_file &elf, const char *name, uint64_t *value, std::string *error,
                  uint64_t *size)
{
    const elf64_symbol *s = elf.find_symbol(name);
    if (s == nullptr) {
        *error = std::string("symbol ") + name + " missing";
        return false;
    }
    *value = s->st_value;
    if (size)
        *size = s->st_size;
    return true;
}

// Where sections overlap, the one later in the header table overwrites the earlier; loaded_pieces
// refuses such a file instead.
std::vector<uint8_t> loaded_bytes(const elf64_file &elf, uint64_t end)
{
    std::vector<uint8_t> bytes(end, 0);
    for (const elf64_section_header &s : elf.section_headers()) {
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_addr >= end)
            continue;
        std::vector<uint8_t> content = elf.section_bytes(s);
        // Content reaching past `end` is cut: with `end` 0x1000, a section of 0x200 bytes at 0xF00
        // gives 0x100.
        uint64_t n = content.size() < end - s.sh_addr ? content.size() : end - s.sh_addr;
        if (n != 0)
            memcpy(bytes.data() + s.sh_addr, content.data(), n);
    }
    return bytes;
}

// On success the piece sizes add up to exactly `end`. With `end` 0x100, sections at 0 (size 0x40)
// and 0x60 (size 0xC0) give 0x40 bytes, 0x20 zeros and 0xA0 bytes. After an error `pieces` may
// hold the part done so far.
std::string loaded_pieces(const elf64_file &elf, uint64_t end, std::vector<file_piece> *pieces)
{
    std::vector<elf64_section_header> sections;
    // Empty sections are dropped, as one lying inside another would otherwise count as an overlap.
    for (const elf64_section_header &s : elf.section_headers())
        if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS && s.sh_size != 0 && s.sh_addr < end)
            sections.push_back(s);
    std::stable_sort(sections.begin(), sections.end(),
                     [](const elf64_section_header &a, const elf64_section_header &b) { return a.sh_addr < b.sh_addr; });
    pieces->clear();
    uint64_t at = 0;
    for (const elf64_section_header &s : sections) {
        if (!elf.section_in_file(s))
            return "section " + elf.section_name(s) + " lies outside the file";
        // `at` is the end of what is covered so far. Refusing lower addresses also keeps the gap's
        // subtraction below from wrapping.
        if (s.sh_addr < at)
            return "section " + elf.section_name(s) + " overlaps the one before it";
        if (s.sh_addr > at)
            pieces->push_back({nullptr, s.sh_addr - at});
        uint64_t n = s.sh_size < end - s.sh_addr ? s.sh_size : end - s.sh_addr;
        pieces->push_back({elf.bytes().data() + s.sh_offset, n});
        at = s.sh_addr + n;
    }
    // The zeros up to `end` get a piece too, so offsets counted through the pieces equal link
    // addresses.
    if (at < end)
        pieces->push_back({nullptr, end - at});
    return "";
}

} // namespace mkimage
