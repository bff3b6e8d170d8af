// Further BIOS text modes: any BIOS mode number through the driver's range,
// and on EGA and VGA a scan that tries the numbers one by one and lists the
// text modes that take.
#include "video.h"

#include <asm/bootparam.h>

#include "bios_call.h"
#include "realmode_hw.h"
#include "setup.h"
#include "setup_heap.h"

int32_t bios_try_mode(uint8_t mode)
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.al = mode;
    bios_call(0x10, &in, nullptr);
    bios_registers_init(&in);
    in.ah = 0x0F;
    bios_call(0x10, &in, &out);
    restore_needed = 1;

    uint8_t current = out.al & 0x7F;
    if (current == mode)
        return 0;
    uint8_t start = boot_params.screen_info.orig_video_mode;
    if (current == start)
        return -1;
    bios_registers_init(&in);
    in.al = start;
    bios_call(0x10, &in, nullptr);
    return -1;
}

// A text mode leaves the attribute controller and the graphics controller in
// alphanumeric mode, and the BIOS puts the cursor at the start.
static bool current_mode_is_text(uint16_t crtc)
{
    hw::outb(0x10, 0x3C0);   // attribute mode control
    uint8_t attribute_mode = hw::inb(0x3C1);
    hw::outb(0x06, 0x3CE);   // graphics miscellaneous
    uint8_t graphics_misc = hw::inb(0x3CF);
    if ((attribute_mode & 1) || (graphics_misc & 1))
        return false;
    hw::outb(0x0F, crtc);    // cursor location low
    return hw::inb(static_cast<uint16_t>(crtc + 1)) == 0;
}

int32_t bios_mode_scan()
{
    if (adapter_class != adapter_ega && adapter_class != adapter_vga)
        return 0;

    uint8_t start = boot_params.screen_info.orig_video_mode;
    uint16_t crtc = crtc_port();   // before any mode change
    video_drivers[2].modes = heap_mode_list();

    int32_t count = 0;
    for (uint8_t mode = 0x14; mode <= 0x7F; mode++) {
        if (!setup_heap_has_room(sizeof(video_mode_entry)))
            break;
        uint16_t id = static_cast<uint16_t>(vmode_bios_base + mode);
        if (mode_id_listed(id))
            continue;
        if (bios_try_mode(mode) != 0)
            continue;
        if (!current_mode_is_text(crtc))
            continue;
        video_mode_entry *entry = static_cast<video_mode_entry *>(setup_heap_alloc(sizeof(video_mode_entry), 2));
        hw::set_fs(0);
        entry->id = id;
        entry->cols = hw::rdfs16(0x44A);
        entry->rows = static_cast<uint16_t>(hw::rdfs8(0x484) + 1);
        entry->depth = 0;
        count++;
    }

    bios_try_mode(start);
    return count;
}

int32_t bios_driver_set_mode(const video_mode_entry *entry)
{
    return bios_try_mode(static_cast<uint8_t>(entry->id));
}
