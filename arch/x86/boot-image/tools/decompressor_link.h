// Linking the decompressor around the payload (decompressor.ld, at address
// 0), the check that nothing in that link needs a loader, and reading the
// linked decompressor back as the image's protected-mode part.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot_image.h"
#include "scratch_dir.h"

namespace mkimage {

// The tools and pieces of the link, fixed when the image build was built.
struct decompressor_link_inputs {
    std::string linker;
    std::string objcopy;
    std::string linker_script;
    std::string objects;   // response file listing the decompressor's objects
};

// Deflates the `size` bytes of the kernel at `kernel` into the payload
// file `path` as they come (the payload is never held whole in memory);
// its length in `length`.
bool write_payload(const uint8_t *kernel, size_t size, const std::string &path, uint64_t *length,
                   std::string *error);

// Links the decompressor around the payload file `payload` into `out_elf`
// (the payload's object file in `scratch`), runs the link check and gives
// the linked ELF's bytes in `elf`.
bool link_decompressor(const decompressor_link_inputs &in, scratch_dir &scratch,
                       const std::string &payload, uint64_t decompressed_size,
                       const std::string &out_elf, std::vector<uint8_t> *elf, std::string *error);

// The protected-mode part from the linked decompressor `bytes`, which must
// hold the payload file `payload` (`payload_length` bytes) where its
// symbols say. The part's pieces point into `bytes`.
bool read_decompressor(const std::vector<uint8_t> &bytes, const std::string &payload,
                       uint64_t payload_length, decompressor_part *part, std::string *error);

} // namespace mkimage
