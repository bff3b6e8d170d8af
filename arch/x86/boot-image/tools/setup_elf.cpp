/*
 * Turns the linked setup ELF into the flat bytes and symbol offsets that the image needs. The file
 * is read under a size limit, its symbols are looked up, and each section with loaded bytes is
 * checked against the segment's bounds. `part` is filled only after every check has passed.
 */
#include "setup_elf.h"

#include <stdint.h>

#include <vector>

#include "elf64.h"
#include "file_io.h"

namespace mkimage {

bool read_setup(const std::string &path, setup_part *part, std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!read_file("setup", path, &bytes, error, setup_file_limit,
                   "file larger than 16 MiB, far more than a setup for a 64 KiB segment holds"))
        return false;
    const std::string setup = "setup " + path + ": ";
    const std::string linked = ": the setup must be an ELF64 file linked with setup.ld";
    elf64_file elf(bytes);
    if (!elf.valid()) {
        *error = setup + elf.error() + linked;
        return false;
    }
    uint64_t entry, signature, setup_end, version, room;
    // The first lookup that fails ends the chain, and its message is then wrapped with the path
    // and the linking hint.
    if (!symbol_value(elf, "setup_entry", &entry, error) ||
        !symbol_value(elf, "setup_signature", &signature, error) ||
        !symbol_value(elf, "setup_end", &setup_end, error) ||
        !symbol_value(elf, "kernel_version_text", &version, error, &room)) {
        *error = setup + *error + linked;
        return false;
    }
    uint64_t data_end = 0;
    for (const elf64_section_header &s : elf.section_headers()) {
        // Sections that are not loaded, take no file space (such as .bss) or are empty add nothing
        // to the flat bytes.
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0)
            continue;
        if (s.sh_addr < setup_code_offset) {
            *error = setup + "setup code below offset 0x268";
            return false;
        }
        if (!elf.section_in_file(s)) {
            *error = setup + "section " + elf.section_name(s) + " lies outside the file";
            return false;
        }
        // The sum below must not wrap: a section can only lie inside the segment.
        if (s.sh_addr > 0x10000 || s.sh_size > 0x10000 - s.sh_addr) {
            *error = setup + "section " + elf.section_name(s) + " lies outside the setup segment";
            return false;
        }
        // Keeps the highest end seen, so the sections may come in any order.
        if (s.sh_addr + s.sh_size > data_end)
            data_end = s.sh_addr + s.sh_size;
    }
    // The 4-byte signature must close the loaded data: if the last section is at 0x3000 and 0x200
    // long, `data_end` is 0x3200 and setup_signature must be 0x31FC.
    if (entry != setup_code_offset || signature + 4 != data_end || data_end > 0x10000) {
        *error = setup + "setup_entry must be at 0x268 and setup_signature its last item";
        return false;
    }
    part->bytes = loaded_bytes(elf, data_end);
    part->setup_end = static_cast<uint32_t>(setup_end);
    part->version_text = static_cast<uint32_t>(version);
    part->version_room = static_cast<uint32_t>(room);
    return true;
}

} // namespace mkimage
