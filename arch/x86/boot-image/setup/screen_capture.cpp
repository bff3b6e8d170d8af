// The text on the screen before the mode change, kept in the setup heap and
// drawn back afterwards so that the boot messages stay readable.
#include "video.h"

#include <asm/bootparam.h>

#include "bios_call.h"
#include "realmode_hw.h"
#include "segment_copy.h"
#include "setup.h"
#include "setup_heap.h"

saved_screen_record saved_screen;

void capture_screen()
{
    const screen_info &screen = boot_params.screen_info;
    saved_screen.cols = screen.orig_video_cols;
    saved_screen.rows = screen.orig_video_lines;
    saved_screen.cursor_x = screen.orig_x;
    saved_screen.cursor_y = screen.orig_y;

    uint32_t bytes = 2 * uint32_t(saved_screen.cols) * uint32_t(saved_screen.rows);
    if (!setup_heap_has_room(bytes + 512))
        return;
    saved_screen.cells = static_cast<uint16_t *>(setup_heap_alloc(bytes, 2));
    hw::set_fs(text_buffer_segment);
    copy_from_fs_segment(saved_screen.cells, 0, static_cast<uint16_t>(bytes));
}

void redraw_screen()
{
    const screen_info &screen = boot_params.screen_info;
    int32_t xs = screen.orig_video_cols;
    int32_t ys = screen.orig_video_lines;

    hw::set_fs(text_buffer_segment);
    uint16_t destination = 0;   // offset of the next cell in the text buffer
    const uint16_t *source = saved_screen.cells;
    for (int32_t y = 0; y < ys; y++) {
        int32_t blanks = xs;
        if (y < saved_screen.rows) {
            int32_t copied = xs < saved_screen.cols ? xs : saved_screen.cols;
            copy_to_fs_segment(destination, source, static_cast<uint16_t>(2 * copied));
            destination = uint16_t(destination + 2 * copied);
            source += saved_screen.cols;
            blanks = xs > saved_screen.cols ? xs - saved_screen.cols : 0;
        }
        for (int32_t i = 0; i < blanks; i++) {
            hw::wrfs16(0x0720, destination);   // blank, light grey on black
            destination = uint16_t(destination + 2);
        }
    }

    int32_t x = saved_screen.cursor_x >= xs ? xs - 1 : saved_screen.cursor_x;
    int32_t y = saved_screen.cursor_y >= ys ? ys - 1 : saved_screen.cursor_y;
    bios_registers in;
    bios_registers_init(&in);
    in.ah = 0x02;   // page 0 (BH = 0)
    in.dx = static_cast<uint16_t>(y * 256 + x);
    bios_call(0x10, &in, nullptr);

    record_cursor();
}
