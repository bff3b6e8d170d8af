// Linking the decompressor around the payload (decompressor.ld, at address
// 0), the check that nothing in that link needs a loader, and reading the
// linked decompressor back as the image's protected-mode part.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "boot_image.h"

namespace mkimage {

// The tools and pieces of the link, fixed when the image build was built.
struct decompressor_link_inputs {
    std::string linker;
    std::string linker_script;
    std::string objects;   // response file listing the decompressor's objects
};

// Links the decompressor with the payload's object file `payload`
// (payload_object.h) into `out_elf`, runs the link check and gives the
// linked ELF's bytes in `elf`.
bool link_decompressor(const decompressor_link_inputs &in, const std::string &payload,
                       uint64_t decompressed_size,
                       const std::string &out_elf, std::vector<uint8_t> *elf, std::string *error);

// The protected-mode part from the linked decompressor `bytes`, which must
// hold the payload of the object file `payload` (`payload_length` bytes)
// where its symbols say. The part's pieces point into `bytes`.
bool read_decompressor(const std::vector<uint8_t> &bytes, const std::string &payload,
                       uint64_t payload_length, decompressor_part *part, std::string *error);

} // namespace mkimage
