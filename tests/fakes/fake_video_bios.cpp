/*
 * Answers INT 10h by dispatching on AH and keeping three views in step: the scripted state, the
 * BIOS data area in PC memory, and the VGA and CRT registers. A mode set rewrites them together,
 * while a font load changes just the character height and row count. VESA calls fill a caller's
 * block, found either in PC memory or through the registered host objects. The handler captures
 * `this`, so the object must stay in place while installed, and it must be constructed after
 * reset_pc, which would remove it.
 */
#include "fake_video_bios.h"

#include "fake_pc.h"

namespace fake {

namespace {

uint8_t *linear(uint32_t address)
{
    return pc().memory + address;
}

void put16(uint8_t *p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void put16(uint32_t address, uint16_t value)
{
    put16(linear(address), value);
}

uint16_t get16(uint32_t address)
{
    return static_cast<uint16_t>(linear(address)[0] | linear(address)[1] << 8);
}

constexpr uint32_t vbe_rom_list = 0xC0200;   // 0xC000:0x0200

} // namespace

std::map<uint8_t, bios_mode> video_bios::standard_modes(adapter kind)
{
    std::map<uint8_t, bios_mode> modes = {
        {0x00, {40, 25}}, {0x01, {40, 25}}, {0x02, {80, 25}}, {0x03, {80, 25}},
        {0x04, {40, 25, false}}, {0x05, {40, 25, false}}, {0x06, {80, 25, false}},
        {0x07, {80, 25}},
    };
    if (kind != adapter::cga_mda_hgc) {
        for (uint8_t m : {0x0D, 0x0E, 0x0F, 0x10})
            modes[m] = {80, 25, false};
    }
    if (kind == adapter::vga) {
        modes[0x11] = {80, 30, false};
        modes[0x12] = {80, 30, false};
        modes[0x13] = {40, 25, false};
    }
    return modes;
}

video_bios::video_bios(adapter kind)
{
    state.kind = kind;
    state.modes = standard_modes(kind);
    // VGA keeps the default of 400 lines; with 25 rows that gives 16-line characters, against 14
    // for EGA's 350 and 8 for 200.
    if (kind != adapter::vga)
        state.scan_lines = kind == adapter::ega ? 350 : 200;
    pc().bios[0x10] = [this](bios_registers &regs) { service(regs); };
    // Needs the mode table and scan lines filled in above, since set_mode ignores a number that is
    // not in the table.
    enter_mode(3);
}

void video_bios::enter_mode(uint8_t mode)
{
    // set_mode counts itself, so the old count is put back to keep this set out of a test's tally.
    uint32_t sets = state.mode_sets;
    set_mode(mode);
    state.mode_sets = sets;
}

uint16_t *video_bios::text_buffer()
{
    // Bit 7 of the mode is the request not to clear the screen, so it is masked off before the
    // comparison: 0x87 is still mode 7.
    return reinterpret_cast<uint16_t *>(linear((state.mode & 0x7F) == 7 ? 0xB0000 : 0xB8000));
}

void video_bios::put_text(uint32_t row, const char *text)
{
    // The row stride comes from the data area, so it follows the current mode: row 2 at 80 columns
    // starts at cell 160.
    uint16_t *cell = text_buffer() + row * get16(0x44A);
    for (; *text; text++)
        *cell++ = static_cast<uint16_t>(0x0700 | uint8_t(*text));
}

std::vector<bios_registers> video_bios::calls(uint8_t ah) const
{
    std::vector<bios_registers> found;
    for (const bios_call_record &call : pc().bios_log)
        if (call.number == 0x10 && call.in.ah == ah)
            found.push_back(call.in);
    return found;
}

void video_bios::set_mode(uint8_t requested)
{
    uint8_t m = requested & 0x7F;
    if (!state.modes.count(m)) {
        // A mode that is neither listed nor given a fallback changes nothing, and the caller finds
        // out by reading the mode back.
        auto fallback = state.falls_back.find(m);
        if (fallback == state.falls_back.end())
            return;
        m = fallback->second;
        // Replacing the whole request also drops bit 7, so a fallback to a text mode clears the
        // screen even if the caller asked otherwise.
        requested = m;
    }
    const bios_mode &mode = state.modes.at(m);
    state.mode_sets++;
    state.mode = static_cast<uint8_t>(m | (requested & 0x80));
    // The scan line choice is used up by one mode set, but scan_lines itself keeps the value for
    // later sets.
    if (state.next_scan_lines) {
        state.scan_lines = state.next_scan_lines;
        state.next_scan_lines = 0;
    }
    state.char_height = static_cast<uint16_t>(state.scan_lines / mode.rows);

    linear(0x449)[0] = m;
    put16(0x44A, mode.cols);
    // The data area holds the number of the last row, so 25 rows are stored as 24.
    linear(0x484)[0] = static_cast<uint8_t>(mode.rows - 1);
    put16(0x485, state.char_height);

    // Bit 0 puts the CRT controller at the colour address 0x3D4; mode 7 clears it for the
    // monochrome 0x3B4.
    vga.misc_output = static_cast<uint8_t>(m == 7 ? vga.misc_output & ~1 : vga.misc_output | 1);
    // Bit 0 of this register and of graphics register 6 is set for graphics and clear for text, so
    // code can tell the two apart from the hardware.
    vga.attribute[0x10] = mode.text ? 0x0C : 0x01;
    vga.graphics[0x06] = mode.text ? 0x0E : 0x05;
    vga.reset_flip_flop();
    crtc &active = m == 7 ? mono_crtc : colour_crtc;
    active.registers[0x0E] = 0;
    active.registers[0x0F] = 0;
    state.cursor = 0;

    if (mode.text && !(requested & 0x80)) {
        uint16_t *cell = text_buffer();
        // 0x0720 is a space in attribute 0x07. Graphics modes leave video memory as it was.
        for (uint32_t i = 0; i < uint32_t(mode.cols) * mode.rows; i++)
            cell[i] = 0x0720;
    }
}

void video_bios::load_font(uint8_t height)
{
    state.char_height = height;
    // Rows follow from the scan lines: 400 lines with an 8-line font give 50 rows, stored as 49.
    // The columns and the screen contents stay.
    linear(0x484)[0] = static_cast<uint8_t>(state.scan_lines / height - 1);
    put16(0x485, height);
}

void video_bios::service(bios_registers &regs)
{
    bool ega_or_vga = state.kind != adapter::cga_mda_hgc;
    switch (regs.ah) {
    case 0x00:
        set_mode(regs.al);
        break;
    case 0x01:
        state.cursor_shape = regs.cx;
        break;
    case 0x02:
        // Cursor moves on other pages are ignored, as the state tracks page 0 alone.
        if (regs.bh == 0)
            state.cursor = regs.dx;
        break;
    case 0x03:
        regs.dx = state.cursor;
        regs.cx = state.cursor_shape;
        break;
    case 0x0F:
        regs.al = state.mode;
        regs.ah = linear(0x44A)[0];
        regs.bh = state.page;
        break;
    case 0x11:
        if (ega_or_vga && regs.al == 0x11)
            load_font(14);
        else if (ega_or_vga && regs.al == 0x12)
            load_font(8);
        break;
    case 0x12:
        // Leaving the registers untouched is the answer of an older adapter: a caller that passed
        // BL=0x10 gets it back and can conclude that there is no EGA.
        if (!ega_or_vga)
            break;
        if (regs.bl == 0x10) {
            regs.bh = 0;       // colour
            regs.bl = 3;       // 256 KiB
            regs.cx = 0x0009;
        } else if (regs.bl == 0x30 && state.kind == adapter::vga) {
            // Takes effect at the next mode set, not now. AL=0x12 on return tells the caller that
            // the function is supported.
            state.next_scan_lines = regs.al == 0 ? 200 : regs.al == 1 ? 350 : 400;
            regs.al = 0x12;
        } else if (regs.bl == 0x20 || regs.bl == 0x34) {
            regs.al = 0x12;
        }
        break;
    case 0x1A:
        if (state.kind == adapter::vga && regs.al == 0x00) {
            regs.al = 0x1A;
            // BL=0x08 reports a VGA with a colour display. Other adapters leave AL at 0, which
            // tells the caller that the function is missing.
            regs.bx = 0x0008;
        }
        break;
    case 0x4F:
        if (state.vbe.present)
            vbe_service(regs);
        break;
    default:
        break;
    }
}

uint8_t *video_bios::caller_buffer(uint16_t es, uint16_t di, uint32_t size)
{
    if (es == setup_segment)
        for (const setup_buffer &b : setup_buffers)
            if (hw::ds_offset(b.object) == di) {
                // A 256-byte object given to a version 2.0 information call, which writes 512
                // bytes, throws here before any byte is written.
                if (size > b.size)
                    throw buffer_overrun{};
                return static_cast<uint8_t *>(b.object);
            }
    return linear(uint32_t(es) * 16 + di);
}

void video_bios::vbe_service(bios_registers &regs)
{
    // Controller information: a VBE 2.0 block of 512 bytes, as BIOSes of
    // that version write it whatever the caller's signature; mode
    // information: 256 bytes.
    uint32_t block = regs.al == 0x00 && state.vbe.version >= 0x0200 ? 512 : 256;
    uint8_t *buffer = caller_buffer(regs.es, regs.di, block);
    auto find = [this](uint16_t number) -> const vbe_mode * {
        for (const vbe_mode &m : state.vbe.modes)
            if (m.number == number)
                return &m;
        return nullptr;
    };

    switch (regs.al) {
    case 0x00: {
        for (uint32_t i = 0; i < block; i++)
            buffer[i] = 0;
        for (uint32_t i = 0; i < 4; i++)
            buffer[i] = static_cast<uint8_t>(state.vbe.signature[i]);
        put16(buffer + 4, state.vbe.version);
        std::vector<uint16_t> words = state.vbe.list_words;
        if (!state.vbe.list_raw) {
            words.clear();
            for (const vbe_mode &m : state.vbe.modes)
                words.push_back(m.number);
            words.push_back(0xFFFF);
        }
        // The ROM list at linear 0xC0200 is handed out as 0xC020:0x0000, the same address as
        // 0xC000:0x0200.
        uint16_t list_segment = state.vbe.list_in_info_block ? regs.es : uint16_t(vbe_rom_list >> 4);
        uint16_t list_offset = state.vbe.list_in_info_block ? uint16_t(regs.di + 0x22) : uint16_t(vbe_rom_list & 0xF);
        // Offset first, then segment: together they form the far pointer to the mode list at
        // offset 14 of the block.
        put16(buffer + 14, list_offset);
        put16(buffer + 16, list_segment);
        // Raw lists may run on past a segment: the words wrap as the offset
        // does. Inside the caller's block they go into the host object too,
        // where a read through the setup segment does not see them.
        for (uint32_t i = 0; i < words.size(); i++) {
            put16(uint32_t(list_segment) * 16 + uint16_t(list_offset + 2 * i), words[i]);
            if (state.vbe.list_in_info_block)
                put16(buffer + 0x22 + 2 * i, words[i]);
        }
        regs.ax = state.vbe.info_ax;
        break;
    }
    case 0x01: {
        const vbe_mode *m = find(regs.cx);
        if (!m) {
            regs.ax = 0x014F;
            break;
        }
        // Fills in attributes and resolution alone; the other bytes of the block keep what the
        // caller had there.
        put16(buffer + 0, m->attributes);
        put16(buffer + 18, m->x);
        put16(buffer + 20, m->y);
        regs.ax = 0x004F;
        break;
    }
    case 0x02: {
        // Bits 14 and 15 of BX are request flags, not part of the number: 0x4101 asks for mode
        // 0x101.
        const vbe_mode *m = find(regs.bx & 0x3FFF);
        if (!m || !m->sets) {
            regs.ax = 0x014F;
            break;
        }
        state.vbe.mode_set = m->number;
        // For text modes x and y count characters, so 132 by 43 stores 132 columns and last row
        // 42. Graphics modes leave the data area alone.
        if (!(m->attributes & 0x10)) {
            put16(0x44A, m->x);
            linear(0x484)[0] = static_cast<uint8_t>(m->y - 1);
        }
        regs.ax = 0x004F;
        break;
    }
    default:
        break;
    }
}

} // namespace fake
