// The video step: put the display into the text mode that vid_mode asks for,
// with the menu when it asks for that or names no mode, keep the screen's
// text across the change and record the result for the kernel.
#include "video.h"

#include <asm/bootparam.h>

#include "setup.h"
#include "setup_heap.h"
#include "setup_printf.h"

void video_mode_setup()
{
    uint16_t number = boot_params.hdr.vid_mode;

    // Everything the video step allocates follows from the heap's start.
    setup_heap_next = setup_end_offset();

    record_screen_parameters();
    capture_screen();
    probe_video_drivers(0);

    for (;;) {
        if (number == vmode_ask)
            number = interactive_mode_choice();
        if (apply_video_mode(number) == 0)
            break;
        setup_printf("Undefined video mode number: %x\n", uint32_t(number));
        number = vmode_ask;
    }

    // The number as requested or typed, not the ID of the mode that was set.
    boot_params.hdr.vid_mode = number;
    record_screen_parameters();
    if (restore_needed && saved_screen.cells)
        redraw_screen();
}

int32_t apply_video_mode(uint16_t number)
{
    if (number == vmode_current)
        return 0;
    if (number == vmode_normal)
        number = vmode_80x25;
    else if (number == vmode_extended)
        number = vmode_8x8_font;
    uint16_t key = number & 0x7FFF;

    // A listed mode, by its ID, its menu position or its size (rows x 256 + columns).
    int32_t result = -1;
    bool found = false;
    uint32_t position = 0;
    for (uint32_t d = 0; d < video_driver_count && !found; d++) {
        const video_driver &driver = video_drivers[d];
        for (int32_t i = 0; i < driver.mode_count; i++) {
            const video_mode_entry &entry = driver.modes[i];
            // Counted as the menu shows them (both sizes non-zero), so that
            // a key always picks the mode printed beside it.
            bool visible = entry.cols != 0 && entry.rows != 0;
            if ((visible && key == position) || key == entry.id || key == uint32_t(entry.rows * 256 + entry.cols)) {
                result = driver.set_mode(&entry);
                found = true;
                break;
            }
            if (visible)
                position++;
        }
    }

    // Otherwise a number in a driver's own range.
    for (uint32_t d = 0; d < video_driver_count && !found; d++) {
        const video_driver &driver = video_drivers[d];
        if (key >= driver.range_first && key < uint32_t(driver.range_first) + driver.range_count) {
            video_mode_entry unlisted = {key, 0, 0, 0};
            result = driver.set_mode(&unlisted);
            found = true;
        }
    }
    if (!found)
        return -1;

    if (result == 0 && (number & vmode_recalc))
        recalc_vertical_display_end();
    return result;
}
