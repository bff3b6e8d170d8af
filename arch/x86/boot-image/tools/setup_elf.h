// Reading the real-mode setup: an ELF linked at setup-segment offsets
// (setup.ld), its code from setup_code_offset on, ending in setup_signature.
#pragma once

#include <string>

#include "boot_image.h"

namespace mkimage {

bool read_setup(const std::string &path, setup_part *part, std::string *error);

} // namespace mkimage
