// The text screen as the kernel will find it: the cursor, the BIOS mode and
// page, the geometry and the character height, into screen_info.
#include "video.h"

#include <asm/bootparam.h>

#include "bios_call.h"
#include "realmode_hw.h"
#include "setup.h"

uint16_t text_buffer_segment;

void record_cursor()
{
    screen_info &screen = boot_params.screen_info;
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = 0x03;   // cursor of page 0 (BH = 0)
    bios_call(0x10, &in, &out);
    screen.orig_x = out.dl;
    screen.orig_y = out.dh;
    // Switched off, or a start line below the end line: not visible.
    if ((out.ch & 0x20) || (out.ch & 0x1F) > (out.cl & 0x1F))
        screen.flags |= 1;
}

void record_screen_parameters()
{
    screen_info &screen = boot_params.screen_info;
    record_cursor();

    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = 0x0F;
    bios_call(0x10, &in, &out);
    screen.orig_video_mode = out.al & 0x7F;
    screen.orig_video_page = out.bh;

    text_buffer_segment = screen.orig_video_mode == 7 ? 0xB000 : 0xB800;

    hw::set_fs(0);
    screen.orig_video_points = hw::rdfs16(0x485);
    uint32_t cols = hw::rdfs16(0x44A);
    // Before the adapter is known, and on CGA/MDA/HGC, the BIOS data area's
    // row count cannot be trusted.
    uint32_t rows = adapter_class == adapter_cga_mda_hgc ? 25 : uint32_t(hw::rdfs8(0x484)) + 1;
    if (override_cols)
        cols = override_cols;
    if (override_rows)
        rows = override_rows;
    screen.orig_video_cols = static_cast<uint8_t>(cols);
    screen.orig_video_lines = static_cast<uint8_t>(rows);
}
