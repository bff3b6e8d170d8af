// Builders of test payloads: ELF64 images laid out like the kernel proper
// (loadable segments linked from 0x1000000, stored at higher file offsets)
// and gzip members around them, deflated with the host zlib.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace test {

using bytes = std::vector<uint8_t>;

struct segment {
    uint32_t type;
    uint64_t offset;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

enum class content {
    pattern,   // cheap, position-dependent bytes
    mixed,     // like a kernel: code-like, text, zero and random stretches
};

// An ELF64 file of `file_size` bytes: header, `phnum` program headers at
// offset 64 (the `segments` first, PT_NULL after), every other byte filled.
bytes build_elf(const std::vector<segment> &segments, uint64_t file_size, content fill,
                uint16_t phnum = 0);

// The 20 MiB kernel layout: four loadable segments and a PT_NOTE.
std::vector<segment> kernel_like_segments();
constexpr uint64_t kernel_like_file_size = 0x1403820;

struct gzip_options {
    uint8_t flags = 0;
    std::string name;   // written when flags has 0x08
    bytes extra;        // written, with its 2-byte length, when flags has 0x04
    int level = 9;
};

// Raw deflate of `data`.
bytes deflate_raw(const bytes &data, int level);
// One gzip member: header, optional fields, raw deflate, CRC-32 and length.
bytes gzip(const bytes &data, const gzip_options &options = {});

// The output of moving every PT_LOAD segment of `elf` byte by byte, upward,
// in an output area that held `before` and then the inflated `elf`.
bytes expected_after_load(const bytes &elf, const std::vector<segment> &segments, bytes before);

} // namespace test
