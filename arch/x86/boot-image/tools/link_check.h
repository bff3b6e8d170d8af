// The link check of the decompressor: it runs wherever it was loaded and
// wherever it copied itself, with nothing to relocate it but its own code.
// So the linked file (made with --emit-relocs) may hold no absolute address
// except in the few places that code adjusts at run time.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace mkimage {

// Output sections whose 8-byte entries the decompressor relocates itself:
// relocated_entry adds T to each entry of global_address_table.
inline const char *const self_relocated_sections[] = {
    ".global_address_table",
};

// Returns "" when the linked decompressor `elf` needs no run-time
// relocation beyond its own; otherwise every offending place, one a line.
std::string check_decompressor_relocations(const std::vector<uint8_t> &elf);

} // namespace mkimage
