// What the fuzz targets share: their seeds, the check that turns a broken
// property into a finding, the decompressor's heap and the test of a kernel's
// segments after loading.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz {

using bytes = std::vector<uint8_t>;

// Each target's seed inputs, which its build writes to the directory named
// by FUZZ_WRITE_SEEDS (the target then exits instead of fuzzing).
std::vector<bytes> seeds();

// A finding when `ok` is false: says what broke and aborts, so libFuzzer
// keeps the input.
void require(bool ok, const char *what);

// A clean decompressor state (as after the head cleared its BSS) with its
// 32 KiB heap set up, and that heap: below 2^46 as decompress_kernel
// requires, outside the sanitizer's shadow, an inaccessible page after it.
uint8_t *fresh_decompressor();

// The PT_LOAD headers of an ELF file, or none when its program headers do
// not lie inside it.
struct load_segment {
    uint64_t offset, paddr, filesz, memsz;
};
std::vector<load_segment> load_segments(const bytes &elf);

// True when every PT_LOAD's file bytes of `kernel` stand at their place in
// `output`: output + p_paddr - 0x1000000.
bool segments_in_place(const bytes &kernel, const uint8_t *output);

bytes text_bytes(const std::string &text);

} // namespace fuzz
