// Reading the real-mode setup: an ELF linked at setup-segment offsets
// (setup.ld), its code from setup_code_offset on, ending in setup_signature.
#pragma once

#include <string>

#include "boot_image.h"

namespace mkimage {

// The setup's loaded bytes fit its 64 KiB segment, but its file also holds
// symbols and debug information (the project's own: about 160 KiB). A file
// larger than this is no setup, and is refused before it is read whole.
constexpr uint64_t setup_file_limit = 16 << 20;

bool read_setup(const std::string &path, setup_part *part, std::string *error);

} // namespace mkimage
