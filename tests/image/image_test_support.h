// Helpers of the image checks: reading files and little-endian fields,
// running the mkimage command, building small ELF files, inflating.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace image_test {

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool file_exists(const std::string &path);

uint16_t le16(const std::vector<uint8_t> &b, uint64_t offset);
uint32_t le32(const std::vector<uint8_t> &b, uint64_t offset);
uint64_t le64(const std::vector<uint8_t> &b, uint64_t offset);

// A fresh directory under the build tree for one test.
std::string scratch_directory(const std::string &name);

struct command_result {
    int exit_code = -1;
    std::string output;   // stdout and stderr together, unless run_options::stdout_only
};

// How to run it: `tool` instead of the mkimage command (a build of the
// program itself, such as the sanitizer build), `shell_prefix` shell
// commands first (such as a ulimit); with `stdout_only` the output is its
// standard output alone.
struct run_options {
    std::string tool;
    std::string shell_prefix;
    bool stdout_only = false;
};

// Runs the mkimage command with `arguments`, in an environment holding
// OVREN_BUILD_DIR and `environment` (NAME=value entries) on top of ours.
command_result run_mkimage(const std::vector<std::string> &arguments,
                           const std::vector<std::string> &environment = {},
                           const run_options &how = {});

// The version-text variables the tests build with.
std::vector<std::string> fixed_version_environment(const std::string &epoch = "1700000000");

// A minimal ELF64 file: header, program headers, then zero bytes up to
// `file_size`, with each loadable segment's file bytes filled with a pattern.
struct elf_segment {
    uint32_t type;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

struct elf_shape {
    uint8_t elf_class = 2;
    uint8_t data = 1;
    uint16_t type = 2;
    uint16_t machine = 62;
    uint64_t entry = 0;
    uint64_t file_size = 0;
    std::vector<elf_segment> segments;
};

std::vector<uint8_t> make_elf(const elf_shape &shape);

// Bytes that deflate like a kernel's: stretches of a few KiB of words,
// repeated code-like patterns, zeros and random bytes, from `seed`.
std::vector<uint8_t> kernel_like_bytes(size_t size, uint64_t seed);
// Bytes that deflate to nothing smaller: a random byte stream from `seed`.
std::vector<uint8_t> random_bytes(size_t size, uint64_t seed);

// Inflates one gzip member with zlib. `consumed` is the number of bytes of
// `member` that the member occupies (header, deflate stream and trailer),
// or 0 if it does not inflate.
std::vector<uint8_t> gunzip(const std::vector<uint8_t> &member, uint64_t *consumed);

uint32_t crc32_of(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t length);

} // namespace image_test
