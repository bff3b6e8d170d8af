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

// Plain models of the command-line grammar that the decompressor and the
// setup share. Words end at bytes 0x01-0x20.
bool is_space(uint8_t c);
// The value of the last word "name=value" among the text's first `limit`
// bytes (or up to its NUL), and its length; -1 and "" when there is none.
int32_t model_option_value(const uint8_t *text, uint64_t limit, const std::string &name,
                           std::string *value);
// A number in base 0 (from its prefix), 8, 10 or 16; `used` gets the
// characters taken.
uint64_t model_number(const std::string &text, size_t *used, uint32_t base);

// The option-search targets' inputs: a size selector, a flags byte, the
// name's length, the name, then the command line. A selector from 0xF0 on
// picks a size of interest (negative, 0xFFFF, 0x7FFFFFFF, ...), any other
// is the size itself.
bytes search_input(uint8_t size, uint8_t flags, const std::string &name, const std::string &text);
int32_t search_buffer_size(uint8_t selector);

// A finding `what` unless `parse` reads `text` (up to its NUL) as
// model_number does, in every base it is given.
using number_parser = uint64_t (*)(const char *text, const char **end, uint32_t base);
void check_numbers(const std::string &text, number_parser parse, const char *what);

} // namespace fuzz
