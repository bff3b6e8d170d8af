#include <asm/bootparam.h>

#include "realmode_hw.h"
#include "segment_copy.h"
#include "setup.h"
#include "setup_steps.h"

struct boot_params boot_params;

namespace {

// Old loaders' command-line words in the zero page.
constexpr uint16_t cl_magic_offset = 0x20;
constexpr uint16_t cl_offset_offset = 0x22;
constexpr uint16_t cl_magic_value = 0xA33F;
// Where an old loader's command line lies when cl_offset is past the setup.
constexpr uint32_t old_setup_segment = 0x9000;

uint16_t setup_word(uint16_t offset)
{
    const uint8_t *p = static_cast<const uint8_t *>(hw::ds_pointer(offset));
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

void copy_boot_header()
{
    // Every value the loader wrote into the header comes along.
    setup_memcpy(&boot_params.hdr, hw::ds_pointer(SETUP_HEADER_OFFSET), sizeof(setup_header));

    if (boot_params.hdr.cmd_line_ptr == 0 && setup_word(cl_magic_offset) == cl_magic_value) {
        uint16_t offset = setup_word(cl_offset_offset);
        uint32_t segment = offset < boot_params.hdr.setup_move_size ? hw::ds() : old_setup_segment;
        boot_params.hdr.cmd_line_ptr = segment * 16 + offset;
    }
}
