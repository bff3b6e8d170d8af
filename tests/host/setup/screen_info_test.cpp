// The screen record for the kernel, and the capture and redraw of the text
// around the mode change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <setup/setup.h>
#include <setup/setup_heap.h>
#include <setup/video.h>

#include "video_test_support.h"

namespace {

using fake::adapter;
using video_test::VideoTest;

struct cursor_case {
    uint16_t shape;   // CX of AH=03h: start line in CH, end line in CL
    uint8_t hidden;
};

TEST_F(VideoTest, RecordCursorFlagsACursorThatIsOffOrUpsideDown)
{
    const cursor_case cases[] = {
        {0x0607, 0},
        {0x0707, 0},
        {0x2607, 1},   // bit 5 of CH: switched off
        {0x0706, 1},   // start below the end
        {0xC607, 0},   // bits 6 and 7 of CH are not part of the start line
        {0x06E7, 0},   // nor bits 5-7 of CL
    };
    for (const cursor_case &c : cases) {
        SetUp();
        boot();
        bios->state.cursor = 0x0C2A;
        bios->state.cursor_shape = c.shape;
        record_cursor();
        EXPECT_EQ(boot_params.screen_info.orig_x, 0x2A);
        EXPECT_EQ(boot_params.screen_info.orig_y, 0x0C);
        EXPECT_EQ(boot_params.screen_info.flags, c.hidden) << std::hex << c.shape;
    }
}

TEST_F(VideoTest, HiddenCursorFlagIsNeverCleared)
{
    boot();
    bios->state.cursor_shape = 0x2000;
    record_cursor();
    bios->state.cursor_shape = 0x0607;
    record_cursor();
    EXPECT_EQ(boot_params.screen_info.flags, 1);
}

struct record_case {
    const char *what;
    uint8_t mode;             // as AH=0Fh reports it
    int32_t adapter_class;
    uint16_t bda_cols;
    uint8_t bda_rows_minus_1;
    uint32_t override_cols, override_rows;
    uint8_t video_mode, cols, lines;
    uint16_t segment;
};

TEST_F(VideoTest, RecordScreenParametersFromTheBiosAndTheOverrides)
{
    const record_case cases[] = {
        // Before the probe (class 0) the rows are 25 whatever the data area says.
        {"first record", 3, adapter_cga_mda_hgc, 80, 49, 0, 0, 3, 80, 25, 0xB800},
        {"VGA, data area", 3, adapter_vga, 80, 49, 0, 0, 3, 80, 50, 0xB800},
        {"EGA, data area", 3, adapter_ega, 80, 42, 0, 0, 3, 80, 43, 0xB800},
        {"override wins", 3, adapter_vga, 80, 24, 80, 60, 3, 80, 60, 0xB800},
        {"mode 7 with bit 7", 0x87, adapter_vga, 80, 24, 0, 0, 7, 80, 25, 0xB000},
        {"more than 255 columns and rows", 3, adapter_vga, 0x104, 0xFF, 0, 0, 3, 0x04, 0x00, 0xB800},
    };
    for (const record_case &c : cases) {
        SetUp();
        boot();
        bios->state.mode = c.mode;
        bios->state.page = 2;
        fake::pc().memory[0x44A] = static_cast<uint8_t>(c.bda_cols);
        fake::pc().memory[0x44B] = static_cast<uint8_t>(c.bda_cols >> 8);
        fake::pc().memory[0x484] = c.bda_rows_minus_1;
        fake::pc().memory[0x485] = 14;
        adapter_class = c.adapter_class;
        override_cols = c.override_cols;
        override_rows = c.override_rows;
        record_screen_parameters();
        SCOPED_TRACE(c.what);
        const screen_info &s = boot_params.screen_info;
        EXPECT_EQ(s.orig_video_mode, c.video_mode);
        EXPECT_EQ(s.orig_video_page, 2);
        EXPECT_EQ(s.orig_video_cols, c.cols);
        EXPECT_EQ(s.orig_video_lines, c.lines);
        EXPECT_EQ(s.orig_video_points, 14);
        EXPECT_EQ(text_buffer_segment, c.segment);
    }
}

// --- capture and redraw ------------------------------------------------------

class ScreenCapture : public VideoTest {
protected:
    // An 80x25 screen with a line of text on each row, cursor at (x, y).
    void show_text(uint8_t x, uint8_t y)
    {
        boot();
        for (uint32_t row = 0; row < 25; row++)
            bios->put_text(row, ("row " + std::to_string(row) + " of the boot messages").c_str());
        bios->state.cursor = static_cast<uint16_t>(y << 8 | x);
        record_screen_parameters();
    }
    std::string row_text(uint32_t row, uint32_t cols, uint32_t width)
    {
        std::string text;
        for (uint32_t i = 0; i < width; i++)
            text.push_back(static_cast<char>(bios->text_buffer()[row * cols + i]));
        return text;
    }
    uint16_t cell(uint32_t row, uint32_t cols, uint32_t col) { return bios->text_buffer()[row * cols + col]; }
    // The mode after the change, as the second record sees it.
    void change_to(uint16_t cols, uint16_t rows)
    {
        bios->state.modes[0x20] = {cols, rows};
        std::memset(bios->text_buffer(), 0, 0x8000);
        bios->enter_mode(0x20);
        // Not the BIOS's blanks: the redraw must write its own.
        for (uint32_t i = 0; i < uint32_t(cols) * rows; i++)
            bios->text_buffer()[i] = 0x1F2A;
        adapter_class = adapter_vga;
        record_screen_parameters();
    }
};

TEST_F(ScreenCapture, TakesTheCellsOnlyWithRoomToSpare)
{
    // 80 x 25 x 2 = 4000 bytes, plus 512 bytes that must stay free.
    const struct {
        uint32_t room;
        bool taken;
    } cases[] = {{4000 + 512, true}, {4000 + 511, false}, {0, false}};
    for (const auto &c : cases) {
        SetUp();
        show_text(0, 0);
        setup_heap_next = 0x4001;
        setup_heap_end = 0x4001 + c.room;
        capture_screen();
        EXPECT_EQ(saved_screen.cells != nullptr, c.taken) << c.room;
        EXPECT_EQ(saved_screen.cols, 80);
        EXPECT_EQ(saved_screen.rows, 25);
        if (c.taken) {
            EXPECT_EQ(hw::ds_offset(saved_screen.cells), 0x4002);
            EXPECT_EQ(setup_heap_next, 0x4002u + 4000);
            EXPECT_EQ(saved_screen.cells[80 * 3], 0x0700 | 'r');
        } else {
            EXPECT_EQ(setup_heap_next, 0x4001u);
        }
    }
}

struct redraw_case {
    const char *what;
    uint16_t cols, rows;       // of the new mode
    uint8_t cursor_x, cursor_y;
    uint16_t cursor;           // where the redraw puts it (row << 8 | column)
};

TEST_F(ScreenCapture, RedrawCutsOrPadsEachRowAndClampsTheCursor)
{
    const redraw_case cases[] = {
        {"same size", 80, 25, 7, 24, 0x1807},
        {"more rows", 80, 60, 7, 24, 0x1807},
        {"wider", 132, 43, 79, 3, 0x034F},
        {"narrower and shorter", 40, 20, 60, 24, 0x1327},
    };
    for (const redraw_case &c : cases) {
        SetUp();
        show_text(c.cursor_x, c.cursor_y);
        capture_screen();
        change_to(c.cols, c.rows);
        redraw_screen();
        SCOPED_TRACE(c.what);

        uint32_t kept_cols = c.cols < 80 ? c.cols : 80;
        uint32_t kept_rows = c.rows < 25 ? c.rows : 25;
        std::string expected = "row 3 of the boot messages" + std::string(80, ' ');
        EXPECT_EQ(row_text(3, c.cols, kept_cols), expected.substr(0, kept_cols));
        EXPECT_EQ(row_text(kept_rows - 1, c.cols, 7), "row " + std::to_string(kept_rows - 1) + " ");
        // Beyond the captured columns and rows: blanks, light grey on black.
        for (uint32_t col = kept_cols; col < c.cols; col++)
            ASSERT_EQ(cell(0, c.cols, col), 0x0720) << col;
        for (uint32_t row = kept_rows; row < c.rows; row++)
            for (uint32_t col = 0; col < c.cols; col++)
                ASSERT_EQ(cell(row, c.cols, col), 0x0720) << row << "," << col;
        // Nothing past the screen.
        EXPECT_EQ(cell(c.rows, c.cols, 0), 0x0000);

        EXPECT_EQ(bios->state.cursor, c.cursor);
        EXPECT_EQ(boot_params.screen_info.orig_x, c.cursor & 0xFF);
        EXPECT_EQ(boot_params.screen_info.orig_y, c.cursor >> 8);
    }
}

} // namespace
