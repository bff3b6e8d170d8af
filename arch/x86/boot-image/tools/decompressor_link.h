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

// Links the decompressor around `payload` into `out_elf` (the payload's
// files in `scratch`) and runs the link check.
bool link_decompressor(const decompressor_link_inputs &in, scratch_dir &scratch,
                       const std::vector<uint8_t> &payload, uint64_t decompressed_size,
                       const std::string &out_elf, std::string *error);

// The protected-mode part from the linked decompressor `bytes`, which must
// hold `payload` where its symbols say.
bool read_decompressor(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &payload,
                       decompressor_part *part, std::string *error);

} // namespace mkimage
