// The text adapter (CGA/MDA/HGC, EGA or VGA class) and its constant lists of
// 80-column modes, set through the video BIOS and the CRT controller.
#include "video.h"

#include <asm/bootparam.h>

#include "bios_call.h"
#include "setup.h"

static const video_mode_entry modes_cga_mda_hgc[] = {
    {vmode_80x25, 80, 25, 0},
};

static const video_mode_entry modes_ega[] = {
    {vmode_80x25, 80, 25, 0},
    {vmode_8x8_font, 80, 43, 0},
};

static const video_mode_entry modes_vga[] = {
    {vmode_80x25, 80, 25, 0},
    {vmode_8x8_font, 80, 50, 0},
    {vmode_80x43, 80, 43, 0},
    {vmode_80x28, 80, 28, 0},
    {vmode_80x30, 80, 30, 0},
    {vmode_80x34, 80, 34, 0},
    {vmode_80x60, 80, 60, 0},
};

struct adapter_modes {
    const char *name;
    const video_mode_entry *modes;
    int32_t count;
};

// Indexed by adapter_class.
static const adapter_modes adapter_lists[] = {
    {"CGA/MDA/HGC", modes_cga_mda_hgc, 1},
    {"EGA", modes_ega, 2},
    {"VGA", modes_vga, 7},
};

int32_t text_adapter_probe()
{
    bios_registers in, out;

    // EGA information: an EGA or VGA BIOS changes BL.
    bios_registers_init(&in);
    in.ah = 0x12;
    in.bl = 0x10;
    bios_call(0x10, &in, &out);
    boot_params.screen_info.orig_video_ega_bx = out.bx;

    if (out.bl == 0x10) {
        adapter_class = adapter_cga_mda_hgc;
    } else {
        // Display combination: only a VGA BIOS knows the function.
        bios_registers_init(&in);
        in.ax = 0x1A00;
        bios_call(0x10, &in, &out);
        if (out.al == 0x1A) {
            adapter_class = adapter_vga;
            boot_params.screen_info.orig_video_isVGA = 1;
        } else {
            adapter_class = adapter_ega;
        }
    }

    const adapter_modes &list = adapter_lists[adapter_class];
    video_drivers[0].name = list.name;
    video_drivers[0].modes = list.modes;
    return list.count;
}

int32_t text_adapter_set_mode(const video_mode_entry *entry)
{
    bios_registers in, out;

    // Back to the plain 80x25 mode of the adapter: 7 on a monochrome one.
    bios_registers_init(&in);
    in.ah = 0x0F;
    bios_call(0x10, &in, &out);
    uint8_t mode = out.al == 7 ? 7 : 3;
    bios_registers_init(&in);
    in.al = mode;
    bios_call(0x10, &in, nullptr);

    restore_needed = 1;
    override_cols = entry->cols;
    override_rows = entry->rows;

    switch (entry->id) {
    case vmode_8x8_font:
        load_font_8x8();
        break;
    case vmode_80x43:
        // 350 scan lines for text modes, which takes effect at the next
        // mode set: mode 3 even on a monochrome adapter.
        bios_registers_init(&in);
        in.ax = 0x1201;
        in.bl = 0x30;
        bios_call(0x10, &in, nullptr);
        bios_registers_init(&in);
        in.ax = 0x0003;
        bios_call(0x10, &in, nullptr);
        load_font_8x8();
        break;
    case vmode_80x28:
        load_font_8x14();
        break;
    case vmode_80x30:
        program_480_lines();
        set_vertical_display_end(480);
        break;
    case vmode_80x34:
        program_480_lines();
        load_font_8x14();
        set_vertical_display_end(476);
        break;
    case vmode_80x60:
        program_480_lines();
        load_font_8x8();
        set_vertical_display_end(480);
        break;
    default:
        break;
    }
    return 0;
}
