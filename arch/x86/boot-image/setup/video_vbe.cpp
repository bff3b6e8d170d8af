// Text modes offered by a VESA BIOS Extensions BIOS (functions 4F00h-4F02h).
#include "video.h"

#include "bios_call.h"
#include "realmode_hw.h"
#include "setup_heap.h"

uint8_t vbe_info_buffer[512];
uint8_t vbe_mode_buffer[256];

constexpr uint16_t vbe_ok = 0x004F;
// ModeAttributes: supported, BIOS text output, graphics.
constexpr uint16_t vbe_attr_mask = 0x15;
constexpr uint16_t vbe_attr_text = 0x05;
// Entries a mode list can hold within one segment: a list without its end
// mark stops there instead of wrapping round for ever.
constexpr uint32_t vbe_mode_list_limit = 0x8000;

static uint16_t buffer_word(const uint8_t *buffer, uint32_t offset)
{
    return static_cast<uint16_t>(buffer[offset] | buffer[offset + 1] << 8);
}

// Function 01h into vbe_mode_buffer; true for a supported text mode.
static bool vbe_text_mode_info(uint16_t mode)
{
    for (uint32_t i = 0; i < sizeof(vbe_mode_buffer); i++)
        vbe_mode_buffer[i] = 0;
    bios_registers in, out;
    bios_registers_init(&in);
    in.ax = 0x4F01;
    in.cx = mode;
    in.di = hw::ds_offset(vbe_mode_buffer);
    bios_call(0x10, &in, &out);
    return out.ax == vbe_ok && (buffer_word(vbe_mode_buffer, 0) & vbe_attr_mask) == vbe_attr_text;
}

int32_t vbe_text_probe()
{
    video_drivers[1].modes = heap_mode_list();

    bios_registers in, out;
    bios_registers_init(&in);
    in.ax = 0x4F00;
    in.di = hw::ds_offset(vbe_info_buffer);
    bios_call(0x10, &in, &out);
    if (out.ax != vbe_ok || vbe_info_buffer[0] != 'V' || vbe_info_buffer[1] != 'E' ||
        vbe_info_buffer[2] != 'S' || vbe_info_buffer[3] != 'A' || buffer_word(vbe_info_buffer, 4) <= 0x0101)
        return 0;

    uint16_t list_offset = buffer_word(vbe_info_buffer, 14);
    uint16_t list_segment = buffer_word(vbe_info_buffer, 16);
    int32_t count = 0;
    for (uint32_t i = 0; i < vbe_mode_list_limit; i++) {
        hw::set_fs(list_segment);
        uint16_t mode = hw::rdfs16(static_cast<uint16_t>(list_offset + 2 * i));
        if (mode == 0xFFFF)
            break;
        if (!setup_heap_has_room(sizeof(video_mode_entry)))
            break;
        if (mode >= 0x0200)
            continue;
        if (!vbe_text_mode_info(mode))
            continue;
        video_mode_entry *entry = static_cast<video_mode_entry *>(setup_heap_alloc(sizeof(video_mode_entry), 2));
        entry->id = static_cast<uint16_t>(mode + vmode_vbe_base);
        entry->cols = buffer_word(vbe_mode_buffer, 18);
        entry->rows = buffer_word(vbe_mode_buffer, 20);
        entry->depth = 0;
        count++;
    }
    return count;
}

int32_t vbe_text_set_mode(const video_mode_entry *entry)
{
    uint16_t mode = static_cast<uint16_t>(entry->id - vmode_vbe_base);
    if (!vbe_text_mode_info(mode))
        return -1;

    bios_registers in, out;
    bios_registers_init(&in);
    in.ax = 0x4F02;
    in.bx = mode;   // below 0x200: no linear frame buffer, clear the screen
    bios_call(0x10, &in, &out);
    if (out.ax != vbe_ok)
        return -1;

    override_cols = entry->cols;
    override_rows = entry->rows;
    restore_needed = 1;
    return 0;
}
