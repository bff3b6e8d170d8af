// The BIOS's own character sets loaded into block 0, for more text rows, with
// the cursor moved onto the new cell's bottom lines.
#include "video.h"

#include "bios_call.h"

static void video_bios(uint16_t ax, uint8_t bl)
{
    bios_registers regs;
    bios_registers_init(&regs);
    regs.ax = ax;
    regs.bl = bl;
    bios_call(0x10, &regs, nullptr);
}

static void set_cursor_lines(uint16_t start_end)
{
    bios_registers regs;
    bios_registers_init(&regs);
    regs.ah = 0x01;
    regs.cx = start_end;
    bios_call(0x10, &regs, nullptr);
}

void load_font_8x8()
{
    video_bios(0x1112, 0x00);   // 8x8 character set
    video_bios(0x1200, 0x20);   // alternate print-screen routine
    video_bios(0x1201, 0x34);   // cursor emulation off
    set_cursor_lines(0x0607);
}

void load_font_8x14()
{
    video_bios(0x1111, 0x00);   // 8x14 character set
    video_bios(0x1201, 0x34);   // cursor emulation off
    set_cursor_lines(0x0B0C);
}
