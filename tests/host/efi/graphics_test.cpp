// screen_info from the Graphics Output Protocol, else from UGA Draw.
#include <cstring>

#include "efi-stub/efi_graphics.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;
using fake::efi_gop_adapter;
using fake::efi_uga_adapter;

// Pixel format numbers as the Graphics Output Protocol defines them.
constexpr uint32_t RGB = 0, BGR = 1, BitMask = 2, BltOnly = 3;

// Builds an adapter whose scan line is exactly as long as its width, so the expected line length
// is width * depth / 8.
efi_gop_adapter gop(uint32_t width, uint32_t height, uint32_t format, uint64_t frame_buffer,
                    bool console_out = false, bool query_fails = false)
{
    efi_gop_adapter a;
    a.width = width;
    a.height = height;
    a.pixel_format = format;
    a.pixels_per_scan_line = width;
    a.frame_buffer = frame_buffer;
    a.console_out = console_out;
    a.query_fails = query_fails;
    a.mode_number = 2;
    return a;
}

class Graphics : public BothLayouts {
protected:
    // Fills the record with 0x5A first, so any field the stub forgets to clear or set shows up as
    // a wrong value instead of passing as 0.
    screen_info describe()
    {
        std::memset(&bp, 0x5A, sizeof(bp));
        efi_describe_graphics(&bp);
        return bp.screen_info;
    }
    // Compares every byte of the structure, so fields that the tests never name are covered as
    // well.
    bool all_zero(const screen_info &si)
    {
        static const screen_info zero{};
        return std::memcmp(&si, &zero, sizeof(si)) == 0;
    }
    boot_params bp;
};

// Without any adapter screen_info must come back all zero despite the 0x5A fill. It sits at the
// start of boot_params, so index sizeof(screen_info) is the first byte after it and must keep the
// fill.
TEST_P(Graphics, NothingToDescribe)
{
    EXPECT_TRUE(all_zero(describe()));
    // The rest of the record is not touched.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&bp)[sizeof(screen_info)], 0x5A);
}

// The first adapter that is the console wins and ends the scan; without one, the first usable
// adapter is taken. An adapter is passed over when its mode query fails or its frame buffer does
// not fit in 32 bits, even if it is the console: 0x800000000 is at 32 GiB.
TEST_P(Graphics, ChoiceOfGopAdapter)
{
    const struct {
        const char *name;
        std::vector<efi_gop_adapter> adapters;
        uint16_t width;
        uint32_t base;
    } rows[] = {
        {"second is the console", {gop(800, 600, RGB, 0xA0000000), gop(1024, 768, BGR, 0xB0000000, true)},
         1024, 0xB0000000},
        {"neither is the console: the first", {gop(800, 600, RGB, 0xA0000000), gop(1024, 768, BGR, 0xB0000000)},
         800, 0xA0000000},
        {"first query fails", {gop(800, 600, RGB, 0xA0000000, false, true), gop(1024, 768, BGR, 0xB0000000)},
         1024, 0xB0000000},
        {"console found, the scan ends", {gop(640, 480, RGB, 0xA0000000, true), gop(1024, 768, BGR, 0xB0000000, true)},
         640, 0xA0000000},
        {"last query fails after a choice", {gop(800, 600, RGB, 0xA0000000), gop(1024, 768, BGR, 0xB0000000, true, true)},
         800, 0xA0000000},
        {"frame buffer above 4 GiB is passed over", {gop(1024, 768, RGB, 0x800000000, true), gop(800, 600, BGR, 0xA0000000)},
         800, 0xA0000000},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        // A working UGA adapter is present in every row, so a needless fallback would show up as a
        // width of 1280 and a GetMode call.
        fake::efi_add_uga({1280, 1024, false, true});
        for (const auto &a : row.adapters)
            fake::efi_add_gop(a);
        screen_info si = describe();
        EXPECT_EQ(si.orig_video_isVGA, 0x70) << row.name;
        EXPECT_EQ(si.lfb_width, row.width) << row.name;
        EXPECT_EQ(si.lfb_base, row.base) << row.name;
        EXPECT_EQ(si.capabilities, 1u) << row.name;
        EXPECT_TRUE(fake::efi_calls("GetMode").empty()) << row.name << ": no UGA search";
        EXPECT_TRUE(efi().pool.empty()) << row.name << ": the handle list is freed";
    }
}

// For RGB and BGR at 32 bits, 1920 pixels take 7680 bytes a line, and 1080 lines take 8294400.
// Formats without a known layout get depth 4 and no colour fields: 800 * 4 / 8 = 400 bytes a line,
// times 600 lines is 240000.
TEST_P(Graphics, PixelLayouts)
{
    const struct {
        const char *name;
        efi_gop_adapter adapter;
        uint16_t depth, linelength;
        uint32_t size;
        uint8_t colours[8]; // red size, pos, green, blue, reserved
    } rows[] = {
        {"RGB 1920x1080", gop(1920, 1080, RGB, 0xC0000000), 32, 7680, 8294400, {8, 0, 8, 8, 8, 16, 8, 24}},
        {"BGR", gop(800, 600, BGR, 0xC0000000), 32, 3200, 1920000, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"BltOnly 800x600", gop(800, 600, BltOnly, 0xC0000000), 4, 400, 240000, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"unknown format as BltOnly", gop(640, 480, 7, 0xC0000000), 4, 320, 153600, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        fake::efi_add_gop(row.adapter);
        screen_info si = describe();
        EXPECT_EQ(si.lfb_width, row.adapter.width) << row.name;
        EXPECT_EQ(si.lfb_height, row.adapter.height) << row.name;
        EXPECT_EQ(si.lfb_depth, row.depth) << row.name;
        EXPECT_EQ(si.lfb_linelength, row.linelength) << row.name;
        EXPECT_EQ(si.lfb_size, row.size) << row.name;
        EXPECT_EQ(si.lfb_base, 0xC0000000u) << row.name;
        EXPECT_EQ(si.pages, 1) << row.name;
        EXPECT_EQ(si.capabilities, 1u) << row.name;
        EXPECT_EQ(si.ext_lfb_base, 0u) << row.name;
        // Gathered in the same order as the table's colours, size before position for each
        // channel, so that one memcmp covers all eight.
        const uint8_t got[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
        EXPECT_EQ(std::memcmp(got, row.colours, 8), 0) << row.name;
    }
}

// A mask gives the length and start of its lowest run of ones: 0x07E0 is 6 bits from bit 5. In the
// second row 0x00FF00FF has two runs and only the lower counts, giving size 8 at position 0. The
// depth is the sum of the four sizes, there 8 + 8 + 0 + 8 = 24, so 100 pixels take 300 bytes. A
// zero mask gives size 0 and position 0.
TEST(PixelBitMask, MasksGiveSizesAndPositions)
{
    const struct {
        uint32_t masks[4];
        uint32_t pixels_per_scan_line;
        uint16_t depth, linelength;
        uint8_t colours[8];
    } rows[] = {
        {{0xF800, 0x07E0, 0x001F, 0}, 1024, 16, 2048, {5, 11, 6, 5, 5, 0, 0, 0}},
        {{0x00FF00FF, 0xFF00, 0, 0xFF000000}, 100, 24, 300, {8, 0, 8, 8, 0, 0, 8, 24}},
        {{0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 1366, 32, 5464, {8, 16, 8, 8, 8, 0, 8, 24}},
    };
    for (const auto &row : rows) {
        screen_info si{};
        efi_set_pixel_layout(&si, row.pixels_per_scan_line, row.masks[0], row.masks[1],
                             row.masks[2], row.masks[3], BitMask);
        EXPECT_EQ(si.lfb_depth, row.depth);
        EXPECT_EQ(si.lfb_linelength, row.linelength);
        const uint8_t got[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
        EXPECT_EQ(std::memcmp(got, row.colours, 8), 0) << std::hex << row.masks[0];
    }
}

// The first PCI device replaces an earlier adapter that is not one, but a later PCI device does
// not replace it: 1024x768 beats both 800x600 and 640x480. Adapters whose GetMode fails or that
// report 0x0 are passed over.
TEST_P(Graphics, Uga)
{
    const struct {
        const char *name;
        std::vector<efi_uga_adapter> adapters;
        uint16_t width, height;
    } rows[] = {
        {"the later PCI device", {{800, 600, false, false}, {1024, 768, false, true}, {640, 480, false, true}},
         1024, 768},
        {"no PCI device: the first", {{800, 600, false, false}, {1024, 768, false, false}}, 800, 600},
        {"GetMode fails on the first", {{800, 600, true, true}, {1024, 768, false, false}}, 1024, 768},
        {"0x0 everywhere", {{0, 0, false, false}, {0, 0, false, true}}, 0, 0},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        for (const auto &a : row.adapters)
            fake::efi_add_uga(a);
        screen_info si = describe();
        // Width 0 marks the row in which no adapter is usable; screen_info must then be entirely
        // zero, so the checks below do not apply.
        if (row.width == 0) {
            EXPECT_TRUE(all_zero(si)) << row.name;
            continue;
        }
        EXPECT_EQ(si.orig_video_isVGA, 0x70) << row.name;
        EXPECT_EQ(si.lfb_width, row.width) << row.name;
        EXPECT_EQ(si.lfb_height, row.height) << row.name;
        EXPECT_EQ(si.lfb_depth, 32) << row.name;
        const uint8_t got[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
        // The UGA layout is fixed: 32 bits with blue lowest, the same positions as BGR above.
        const uint8_t want[8] = {8, 16, 8, 8, 8, 0, 8, 24};
        EXPECT_EQ(std::memcmp(got, want, 8), 0) << row.name;
        // UGA Draw reports a resolution but no frame buffer, so the address, line length and page
        // count stay 0. The capabilities value of 0 also tells this path from the GOP one, which
        // sets 1.
        EXPECT_EQ(si.lfb_base, 0u) << row.name;
        EXPECT_EQ(si.lfb_linelength, 0) << row.name;
        EXPECT_EQ(si.pages, 0) << row.name;
        EXPECT_EQ(si.capabilities, 0u) << row.name;
        EXPECT_TRUE(efi().pool.empty()) << row.name;
    }
}

// A GOP adapter exists but its only mode query fails. Finding the protocol is not enough to skip
// UGA; a mode must really have been described.
TEST_P(Graphics, UgaRunsWhenNoGopModeCouldBeDescribed)
{
    fake::efi_add_gop(gop(800, 600, RGB, 0xA0000000, false, true));
    fake::efi_add_uga({1024, 768, false, false});
    screen_info si = describe();
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.capabilities, 0u);
}

TEST_P(Graphics, FailedGopListingFallsBackToUga)
{
    // This adapter is a working console that would win if it were listed, so a width of 1024 can
    // only come from the fallback.
    fake::efi_add_gop(gop(800, 600, RGB, 0xA0000000, true));
    fake::efi_add_uga({1024, 768, false, false});
    // The size query, then the listing into the buffer fails.
    efi().script["LocateHandle"] = {EFI_SUCCESS, EFI_DEVICE_ERROR};
    screen_info si = describe();
    EXPECT_EQ(si.lfb_width, 1024);
    // The buffer allocated for the handle list must be freed even though the listing into it
    // failed.
    EXPECT_TRUE(efi().pool.empty());
}

EFI_BOTH_LAYOUTS(Graphics);

} // namespace
