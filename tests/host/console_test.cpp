// The decompressor console: serial copy, text screen, cursor, scrolling and
// the error stop.
#include <gtest/gtest.h>

#include <string>

#include "decompressor/console.h"
#include "decompressor/globals.h"
#include "fake_crtc.h"
#include "fake_machine.h"
#include "fake_uart.h"
#include "test_support.h"

namespace {

constexpr uint64_t colour_base = 0xB8000;

// Resets the fake machine before the fixture's devices attach to it.
struct fresh_machine {
    fresh_machine() { test::reset_decompressor_state(); }
};

class Console : public ::testing::Test {
protected:
    // The console keeps the cursor in the boot parameters it reaches through this pointer, so
    // tests can read orig_x and orig_y back from bp. A test that resets the state again has to set
    // the pointer again.
    void SetUp() override { boot::boot_params_ptr() = &bp; }

    // An 80x25 colour screen: line y holds 'A' + y with attribute 0x10 + y.
    void colour_screen(uint8_t x, uint8_t y, uint8_t columns = 80, uint8_t lines = 25)
    {
        bp.screen_info.orig_video_mode = 3;
        bp.screen_info.orig_video_cols = columns;
        bp.screen_info.orig_video_lines = lines;
        bp.screen_info.orig_x = x;
        bp.screen_info.orig_y = y;
        uint8_t *cells = fake::legacy_video() + (colour_base - fake::legacy_video_start);
        // A cell is two bytes, character then attribute. Cell 162 is bytes 324 and 325, and 162 /
        // 80 = 2 makes it 'C' with attribute 0x12.
        for (int i = 0; i < columns * lines; i++) {
            cells[2 * i] = static_cast<uint8_t>('A' + i / columns);
            cells[2 * i + 1] = static_cast<uint8_t>(0x10 + i / columns);
        }
        boot::screen_setup();
    }

    uint8_t attribute(int x, int y, int columns = 80)
    {
        return fake::legacy_video()[colour_base - fake::legacy_video_start + 2 * (x + y * columns) + 1];
    }

    std::string line(int y, int columns = 80) { return test::screen_line(colour_base, columns, y); }

    // Takes untouched memory to be zero, so it says nothing useful after colour_screen, whose
    // letters already make it false.
    bool video_untouched()
    {
        const uint8_t *v = fake::legacy_video();
        for (uint64_t i = 0; i < fake::legacy_video_end - fake::legacy_video_start; i++)
            if (v[i] != 0)
                return false;
        return true;
    }

    // Has to stay the first member: construction follows declaration order, which puts the reset
    // ahead of the two CRTCs.
    fresh_machine fresh_;
    boot_params bp{};
    fake::crtc colour_crtc{0x3D4};
    fake::crtc mono_crtc{0x3B4};
};

TEST_F(Console, SerialCopySendsCarriageReturnBeforeEachNewline)
{
    fake::uart_8250 uart(0x3F8);
    boot::early_serial_port() = 0x3F8;
    boot::screen_setup();   // no screen: all geometry 0, as after an EFI start
    boot::console_puts("a\nb");
    boot::console_puts("\n\n");
    EXPECT_EQ(uart.transmitted, "a\r\nb\r\n\r\n");
    EXPECT_TRUE(video_untouched());
    EXPECT_TRUE(colour_crtc.writes.empty());
    EXPECT_TRUE(mono_crtc.writes.empty());
}

TEST_F(Console, TransmitterWaitIsBoundedAndTheByteGoesOutAnyway)
{
    struct wait_case {
        bool never_ready;
        uint32_t busy_reads;
        uint32_t reads_per_byte;
        uint32_t pauses_per_byte;
    };
    // A ready transmitter costs one status read and no pause; three busy reads cost four reads,
    // with a pause after each busy one. One that never gets ready is given up after 65,535 reads,
    // with no pause after the last.
    const wait_case cases[] = {
        {false, 0, 1, 0},
        {false, 3, 4, 3},
        {true, 0, 65535, 65534},
    };
    for (const wait_case &c : cases) {
        test::reset_decompressor_state();
        boot::boot_params_ptr() = &bp;
        fake::uart_8250 uart(0x2F8);
        uart.never_ready = c.never_ready;
        uart.busy_reads_per_byte = c.busy_reads;
        boot::early_serial_port() = 0x2F8;
        boot::console_puts("ok");
        EXPECT_EQ(uart.transmitted, "ok");
        // Doubled for the two bytes of "ok"; a newline in the text would add a carriage return and
        // upset the count.
        EXPECT_EQ(uart.line_status_reads, 2 * c.reads_per_byte);
        EXPECT_EQ(fake::cpu_relax_count(), 2u * c.pauses_per_byte);
    }
}

TEST_F(Console, ScreenKindSelectsBufferAndCrtcPorts)
{
    bp.screen_info.orig_video_mode = 7;
    bp.screen_info.orig_video_cols = 80;
    bp.screen_info.orig_video_lines = 25;
    boot::screen_setup();
    EXPECT_EQ(boot::text_screen_base, 0xB0000u);
    EXPECT_EQ(boot::crtc_index_port, 0x3B4);
    boot::console_puts("m");
    EXPECT_EQ(test::screen_line(0xB0000, 80, 0).substr(0, 1), "m");
    EXPECT_EQ(mono_crtc.cursor(), 1);
    EXPECT_TRUE(colour_crtc.writes.empty());

    // Switches kind without a reset, so the second screen_setup must replace the base and the port
    // that the first one left behind.
    bp.screen_info.orig_video_mode = 3;
    boot::screen_setup();
    EXPECT_EQ(boot::text_screen_base, 0xB8000u);
    EXPECT_EQ(boot::crtc_index_port, 0x3D4);
    EXPECT_EQ(boot::screen_lines, 25);
    EXPECT_EQ(boot::screen_columns, 80);
}

TEST_F(Console, WritesCharactersOnlyAndMovesTheCursor)
{
    colour_screen(5, 2);
    boot::console_puts("hi\nyo");
    EXPECT_EQ(line(2).substr(0, 8), "CCCCChiC");
    EXPECT_EQ(line(3).substr(0, 3), "yoD");
    EXPECT_EQ(attribute(5, 2), 0x12);   // colours stay
    EXPECT_EQ(bp.screen_info.orig_x, 2);
    EXPECT_EQ(bp.screen_info.orig_y, 3);
    // High byte first, then low, each through the index port.
    const std::vector<fake::crtc::register_write> expected = {{0x0E, (3 * 80 + 2) >> 8}, {0x0F, (3 * 80 + 2) & 0xFF}};
    // 3 * 80 + 2 = 242, so register 0x0E gets 0 and 0x0F gets 0xF2. Two writes in total mean the
    // cursor is sent once per console_puts call, not once per character.
    EXPECT_EQ(colour_crtc.writes, expected);
}

TEST_F(Console, LastColumnWrapsToTheNextLine)
{
    colour_screen(79, 0);
    boot::console_puts("x");
    EXPECT_EQ(line(0)[79], 'x');
    // The wrap happens as soon as column 79 is filled, not when the next character arrives.
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 1);
    EXPECT_EQ(colour_crtc.cursor(), 80);
}

TEST_F(Console, NewlineOnTheLastLineScrollsKeepingAttributes)
{
    colour_screen(3, 24);
    boot::console_puts("z\n");
    for (int y = 0; y < 23; y++)
        ASSERT_EQ(line(y), std::string(80, char('A' + y + 1))) << y;
    EXPECT_EQ(line(23), "YYYz" + std::string(76, 'Y'));
    EXPECT_EQ(line(24), std::string(80, ' '));
    EXPECT_EQ(attribute(0, 23), 0x10 + 24);
    EXPECT_EQ(attribute(40, 24), 0x10 + 24);   // the last line keeps its old colours
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 24);
    EXPECT_EQ(colour_crtc.cursor(), 24 * 80);
}

TEST_F(Console, EmptyStringRewritesOnlyTheCursor)
{
    colour_screen(7, 9);
    std::vector<uint8_t> before(fake::legacy_video(), fake::legacy_video() + 0x60000);
    boot::console_puts("");
    EXPECT_EQ(std::vector<uint8_t>(fake::legacy_video(), fake::legacy_video() + 0x60000), before);
    EXPECT_EQ(colour_crtc.cursor(), 9 * 80 + 7);
    EXPECT_EQ(colour_crtc.writes.size(), 2u);
    EXPECT_EQ(bp.screen_info.orig_x, 7);
    EXPECT_EQ(bp.screen_info.orig_y, 9);
}

TEST_F(Console, GeometryThatDoesNotFitTheTextBufferMeansNoScreen)
{
    struct geometry {
        uint8_t mode, columns, lines;
    };
    // Columns without lines, lines without columns, more cells than 32 KiB.
    const geometry cases[] = {{3, 80, 0}, {3, 0, 25}, {7, 80, 0}, {3, 255, 255}, {0, 0, 0}};
    // The largest case needs 255 * 255 * 2 = 130,050 bytes against 32,768.
    for (const geometry &g : cases) {
        test::reset_decompressor_state();
        boot::boot_params_ptr() = &bp;
        // Built after the reset, on the port that fits the mode, so that a cursor update sent in
        // error would be recorded here.
        fake::crtc crtc(g.mode == 7 ? 0x3B4 : 0x3D4);
        fake::uart_8250 uart(0x3F8);
        boot::early_serial_port() = 0x3F8;
        bp.screen_info.orig_video_mode = g.mode;
        bp.screen_info.orig_video_cols = g.columns;
        bp.screen_info.orig_video_lines = g.lines;
        bp.screen_info.orig_x = 4;
        bp.screen_info.orig_y = 0;
        boot::screen_setup();
        boot::console_puts("text\n");
        EXPECT_TRUE(video_untouched()) << int(g.columns) << "x" << int(g.lines);
        EXPECT_TRUE(crtc.writes.empty());
        // The stored position does not move either, while the serial copy still goes out in full.
        EXPECT_EQ(bp.screen_info.orig_x, 4);
        EXPECT_EQ(uart.transmitted, "text\r\n");
    }
}

TEST_F(Console, StartingPositionOutsideTheScreenIsClamped)
{
    colour_screen(200, 100);
    boot::console_puts("q");
    // Clamped to the last cell of the screen, then wrapped with a scroll.
    EXPECT_EQ(line(23)[79], 'q');
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 24);
    EXPECT_EQ(line(24), std::string(80, ' '));
    // Nothing beyond the 80x25 screen changed.
    const uint8_t *v = fake::legacy_video() + (colour_base - fake::legacy_video_start);
    for (int i = 80 * 25 * 2; i < 0x8000; i++)
        ASSERT_EQ(v[i], 0) << i;
}

TEST_F(Console, FatalErrorPrintsTheMessageFramedAndHalts)
{
    fake::uart_8250 uart(0x3F8);
    boot::early_serial_port() = 0x3F8;
    colour_screen(0, 0);
    EXPECT_TRUE(test::halts([] { boot::fatal_error("read error"); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nread error\r\n\r\n -- System halted");
    EXPECT_EQ(line(2).substr(0, 10), "read error");
    EXPECT_EQ(line(4).substr(0, 18), " -- System halted" + std::string(1, 'E'));
    EXPECT_EQ(bp.screen_info.orig_x, 17);
    EXPECT_EQ(bp.screen_info.orig_y, 4);
}

} // namespace
