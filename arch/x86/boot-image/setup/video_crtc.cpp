// CRT controller programming for the text modes that need more scan lines
// than the BIOS gives them. Register writes are one 16-bit OUT to the index
// port: the index in the low byte, the value in the high byte.
#include "video.h"

#include "realmode_hw.h"

static void crtc_write(uint16_t port, uint8_t index, uint8_t value)
{
    hw::outw(static_cast<uint16_t>(value << 8 | index), port);
}

static uint8_t crtc_read(uint16_t port, uint8_t index)
{
    hw::outb(index, port);
    return hw::inb(static_cast<uint16_t>(port + 1));
}

// Colour or monochrome addressing, as the miscellaneous output register says.
uint16_t crtc_port()
{
    return (hw::inb(0x3CC) & 1) ? 0x3D4 : 0x3B4;
}

// The vertical timing of a 480-line display (the 640x480 VGA timing).
void program_480_lines()
{
    uint16_t p = crtc_port();
    crtc_write(p, 0x11, 0x0C);   // vertical retrace end; clears write protection
    crtc_write(p, 0x06, 0x0B);   // vertical total
    crtc_write(p, 0x07, 0x3E);   // overflow
    crtc_write(p, 0x10, 0xEA);   // vertical retrace start
    crtc_write(p, 0x12, 0xDF);   // vertical display end
    crtc_write(p, 0x15, 0xE7);   // vertical blank start
    crtc_write(p, 0x16, 0x04);   // vertical blank end

    // Sync polarities for 480 lines; keep the addressing and clock bits.
    uint8_t misc = hw::inb(0x3CC);
    hw::outb(static_cast<uint8_t>((misc & 0x0D) | 0xE2), 0x3C2);
}

void set_vertical_display_end(uint32_t lines)
{
    uint32_t end = lines - 1;
    uint16_t p = crtc_port();
    uint8_t overflow = 0x3C;
    if (end & 0x100)
        overflow |= 0x02;
    if (end & 0x200)
        overflow |= 0x40;
    crtc_write(p, 0x07, overflow);
    crtc_write(p, 0x12, static_cast<uint8_t>(end));
}

void recalc_vertical_display_end()
{
    hw::set_fs(0);
    uint32_t height = hw::rdfs8(0x485);
    uint32_t rows = override_rows ? override_rows : uint32_t(hw::rdfs8(0x484)) + 1;
    uint32_t end = height * rows - 1;

    uint16_t p = crtc_port();
    crtc_write(p, 0x11, crtc_read(p, 0x11) & 0x7F);   // write protection off
    crtc_write(p, 0x12, static_cast<uint8_t>(end));

    uint8_t overflow = crtc_read(p, 0x07) & 0xBD;
    if (end & 0x100)
        overflow |= 0x02;
    if (end & 0x200)
        overflow |= 0x40;
    crtc_write(p, 0x07, overflow);
}
