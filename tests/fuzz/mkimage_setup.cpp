// The image build's reading of a --setup ELF: no input makes it misbehave,
// and a setup it takes has every allocated section with contents inside its
// file, ends at 0x10000 or below, and its bytes are the sections' bytes at
// their addresses.
//
// Input: the setup ELF file.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <asm/elf64.h>

#include "fuzz_support.h"
#include "setup_elf.h"

namespace {

using fuzz::require;

// The setup's bytes as its allocated sections with contents place them.
void check_taken(const fuzz::bytes &file, const mkimage::setup_part &part)
{
    elf64_header h;
    memcpy(&h, file.data(), sizeof h);
    fuzz::bytes expected(part.bytes.size(), 0);
    for (uint16_t i = 0; i < h.e_shnum; i++) {
        elf64_section_header s;
        memcpy(&s, file.data() + h.e_shoff + i * sizeof s, sizeof s);
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0)
            continue;
        require(s.sh_offset <= file.size() && s.sh_size <= file.size() - s.sh_offset,
                "taken: a setup section lies outside the file");
        require(s.sh_addr <= expected.size() && s.sh_size <= expected.size() - s.sh_addr,
                "taken: a setup section past the setup's end");
        memcpy(expected.data() + s.sh_addr, file.data() + s.sh_offset, s.sh_size);
    }
    require(part.bytes.size() <= 0x10000, "taken: a setup larger than 64 KiB");
    require(part.bytes == expected, "taken: the setup's bytes are not its sections'");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // read_setup reads a path: give it the input as a memory file.
    int fd = memfd_create("setup", 0);
    require(fd >= 0 && write(fd, data, size) == static_cast<ssize_t>(size), "harness: memfd");
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    mkimage::setup_part part;
    std::string error;
    bool taken = mkimage::read_setup(path, &part, &error);
    close(fd);
    if (taken)
        check_taken(fuzz::bytes(data, data + size), part);
    return 0;
}

namespace fuzz {

namespace {

// A setup as setup.ld links one: code from 0x268 ending in the signature,
// its symbols, and the section and symbol names.
bytes setup_elf(uint32_t code_size)
{
    const uint64_t code_address = 0x268;
    const std::string names = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0", 33);
    const std::string symbol_names =
        std::string("\0setup_entry\0setup_signature\0setup_end\0kernel_version_text\0", 60);
    const uint32_t code_at = 0x40, symbols_at = code_at + code_size;
    elf64_symbol symbols[5] = {};
    auto symbol = [&](int i, uint32_t name, uint64_t value, uint64_t size) {
        symbols[i] = {name, 0x10, 0, 1, value, size};
    };
    symbol(1, 1, code_address, 0);
    symbol(2, 13, code_address + code_size - 4, 4);
    symbol(3, 29, code_address + code_size + 0x200, 0);
    symbol(4, 39, code_address + 0x10, 0x40);
    const uint32_t strings_at = symbols_at + sizeof symbols;
    const uint32_t names_at = strings_at + static_cast<uint32_t>(symbol_names.size());
    const uint32_t sections_at = (names_at + static_cast<uint32_t>(names.size()) + 7) & ~7u;

    bytes file(sections_at + 5 * sizeof(elf64_section_header));
    for (uint32_t i = 0; i < code_size; i++)
        file[code_at + i] = static_cast<uint8_t>(0x90 + i % 7);
    memcpy(file.data() + code_at + code_size - 4, "HdrS", 4);
    memcpy(file.data() + symbols_at, symbols, sizeof symbols);
    memcpy(file.data() + strings_at, symbol_names.data(), symbol_names.size());
    memcpy(file.data() + names_at, names.data(), names.size());

    elf64_header h{};
    memcpy(h.e_ident, "\x7f" "ELF\x02\x01\x01", 7);
    h.e_type = ET_EXEC;
    h.e_machine = EM_X86_64;
    h.e_version = 1;
    h.e_shoff = sections_at;
    h.e_ehsize = sizeof h;
    h.e_shentsize = sizeof(elf64_section_header);
    h.e_shnum = 5;
    h.e_shstrndx = 4;
    memcpy(file.data(), &h, sizeof h);
    elf64_section_header sections[5] = {};
    sections[1] = {1, SHT_PROGBITS, SHF_ALLOC | 4, code_address, code_at, code_size, 0, 0, 1, 0};
    sections[2] = {7, SHT_SYMTAB, 0, 0, symbols_at, sizeof symbols, 3, 1, 8, sizeof(elf64_symbol)};
    sections[3] = {15, 3, 0, 0, strings_at, symbol_names.size(), 0, 0, 1, 0};
    sections[4] = {23, 3, 0, 0, names_at, names.size(), 0, 0, 1, 0};
    memcpy(file.data() + sections_at, sections, sizeof sections);
    return file;
}

} // namespace

std::vector<bytes> seeds()
{
    return {setup_elf(0x40), setup_elf(0x400)};
}

} // namespace fuzz
