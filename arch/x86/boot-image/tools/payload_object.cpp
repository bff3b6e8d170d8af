/*
 * Writes a three-section ELF64 object front to back: a blank header, the deflated payload, the
 * section names, padding and the section headers. Only then are the payload's length and the
 * table's offset known, so it seeks back and overwrites the header. `problem` holds the first
 * failure, and each later write or seek is skipped once it is set.
 */
#include "payload_object.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <asm/elf64.h>

#include "gzip_payload.h"

namespace mkimage {

namespace {

// Section names: 0 none, 1 ".payload", 10 ".shstrtab".
constexpr char section_names[] = "\0.payload\0.shstrtab";
// 1 for the leading null, 9 for ".payload" with its null, 10 for ".shstrtab" with the literal's
// own null: 20.
static_assert(sizeof section_names == 20);

} // namespace

bool write_payload_object(const uint8_t *kernel, size_t size, const std::string &path, uint64_t *length,
                          std::string *error)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    // Returns an empty string on success. Zero bytes count as success, as when no padding is
    // needed.
    auto put = [&](const void *bytes, size_t n) {
        return n == 0 || fwrite(bytes, 1, n, f) == n ? std::string()
                                                     : "cannot write " + path + ": " + strerror(errno);
    };
    // The header is written again once the payload's length is known.
    elf64_header header{};
    // Reserves the header's space, so that the payload starts at payload_object_data_offset.
    std::string problem = put(&header, sizeof header);
    uint64_t payload_length = 0;
    if (problem.empty())
        problem = gzip_payload(kernel, size, 0, [&](const uint8_t *bytes, size_t n) {
            payload_length += n;
            return put(bytes, n);
        });

    // The section names, then the section headers, 8-byte aligned.
    uint64_t names_at = payload_object_data_offset + payload_length;
    // A payload of 1000 bytes puts the names at 1064 and their end at 1084; 4 bytes of padding
    // bring the headers to 1088. The outer % 8 turns 8 into 0 when the end is already aligned.
    uint64_t padding = (8 - (names_at + sizeof section_names) % 8) % 8;
    // Entry 0 stays all zero, as ELF reserves it for the null section.
    elf64_section_header sections[3] = {};
    elf64_section_header &payload = sections[1];
    payload.sh_name = 1;
    payload.sh_type = SHT_PROGBITS;
    payload.sh_flags = SHF_ALLOC;
    payload.sh_offset = payload_object_data_offset;
    payload.sh_size = payload_length;
    payload.sh_addralign = 1;
    elf64_section_header &names = sections[2];
    names.sh_name = 10;
    names.sh_type = SHT_STRTAB;
    names.sh_offset = names_at;
    names.sh_size = sizeof section_names;
    names.sh_addralign = 1;

    memcpy(header.e_ident, "\x7f" "ELF", 4);
    header.e_ident[4] = ELFCLASS64;
    header.e_ident[5] = ELFDATA2LSB;
    header.e_ident[6] = 1;   // EV_CURRENT
    header.e_type = ET_REL;
    header.e_machine = EM_X86_64;
    header.e_version = 1;
    header.e_shoff = names_at + sizeof section_names + padding;
    header.e_ehsize = sizeof header;
    header.e_shentsize = sizeof(elf64_section_header);
    header.e_shnum = 3;
    header.e_shstrndx = 2;

    static const uint8_t zeros[8] = {};
    if (problem.empty())
        problem = put(section_names, sizeof section_names);
    if (problem.empty())
        problem = put(zeros, padding);
    if (problem.empty())
        problem = put(sections, sizeof sections);
    if (problem.empty() && fseek(f, 0, SEEK_SET) != 0)
        problem = "cannot write " + path + ": " + strerror(errno);
    if (problem.empty())
        problem = put(&header, sizeof header);
    // fclose flushes what stdio still buffers, so a full disk may show up only here. An earlier
    // problem keeps its message.
    if (fclose(f) != 0 && problem.empty())
        problem = "cannot write " + path + ": " + strerror(errno);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    *length = payload_length;
    return true;
}

} // namespace mkimage
