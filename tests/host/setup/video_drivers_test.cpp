// The three video drivers: the text adapter's probe, mode sets, fonts and
// CRT programming; the VBE driver's list and sets; the BIOS driver's tries
// and its scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <setup/setup.h>
#include <setup/setup_heap.h>
#include <setup/video.h>

#include "video_test_support.h"

namespace {

using fake::adapter;
using video_test::VideoTest;

// INT 10h calls as "AX BX CX" in hexadecimal, for readable comparisons.
std::vector<std::string> int10_calls()
{
    std::vector<std::string> calls;
    for (const fake::bios_call_record &call : fake::pc().bios_log) {
        if (call.number != 0x10)
            continue;
        char text[32];
        std::snprintf(text, sizeof text, "%04X %04X %04X", call.in.ax, call.in.bx, call.in.cx);
        calls.push_back(text);
    }
    return calls;
}

// Reads mode_count entries, so the tests first store a probe's return value there. A count left
// from before would cut the list short or read past it.
std::vector<uint16_t> list_ids(const video_driver &driver)
{
    std::vector<uint16_t> ids;
    for (int32_t i = 0; i < driver.mode_count; i++)
        ids.push_back(driver.modes[i].id);
    return ids;
}

using crtc_writes = std::vector<fake::crtc::register_write>;

// --- text adapter ------------------------------------------------------------

struct probe_case {
    adapter kind;
    int32_t expected_class;
    const char *name;
    std::vector<uint16_t> ids;
    // What the probe leaves in orig_video_ega_bx. In the CGA case it is the 0x10 that was put in
    // BL for the call, since no EGA BIOS changed it.
    uint16_t ega_bx;
    uint8_t is_vga;
};

TEST_F(VideoTest, TextAdapterProbeTellsTheClassByTheBiosThatAnswers)
{
    const probe_case cases[] = {
        // No EGA BIOS: BL comes back 0x10 unchanged.
        {adapter::cga_mda_hgc, adapter_cga_mda_hgc, "CGA/MDA/HGC", {0x0F00}, 0x0010, 0},
        // EGA information answers (BH 0 colour, BL 3), display combination does not.
        {adapter::ega, adapter_ega, "EGA", {0x0F00, 0x0F01}, 0x0003, 0},
        // Display combination returns AL = 0x1A.
        {adapter::vga, adapter_vga, "VGA", {0x0F00, 0x0F01, 0x0F02, 0x0F03, 0x0F05, 0x0F06, 0x0F07}, 0x0003, 1},
    };
    for (const probe_case &c : cases) {
        // GoogleTest calls SetUp once for the whole test, so a loop over cases calls it again for
        // each one. That puts the driver table and the globals back, and boot then gives a new
        // BIOS; without it, one case would see what the one before left.
        SetUp();
        boot(c.kind);
        int32_t count = text_adapter_probe();
        video_drivers[0].mode_count = count;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(adapter_class, c.expected_class);
        EXPECT_STREQ(video_drivers[0].name, c.name);
        EXPECT_EQ(list_ids(video_drivers[0]), c.ids);
        EXPECT_EQ(boot_params.screen_info.orig_video_ega_bx, c.ega_bx);
        EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, c.is_vga);
    }
}

TEST_F(VideoTest, EgaListsTheEightByEightFontAsFortyThreeRows)
{
    // The 8x8 font fits 43 times in the 350 lines of an EGA (43 * 8 = 344). The font mode thus
    // gives 43 rows already, and the separate 80x43 id is left to the VGA.
    boot(adapter::ega);
    video_drivers[0].mode_count = text_adapter_probe();
    EXPECT_EQ(video_drivers[0].modes[1].id, vmode_8x8_font);
    EXPECT_EQ(video_drivers[0].modes[1].rows, 43);
    EXPECT_FALSE(mode_id_listed(vmode_80x43));
}

struct set_case {
    uint16_t id;
    uint8_t start_mode;
    std::vector<std::string> calls;   // after the AH=0Fh query
    crtc_writes crtc;                 // at the colour CRTC
    std::vector<uint8_t> misc;
    uint8_t final_mode;
};

TEST_F(VideoTest, TextAdapterSetsEachModeByItsSteps)
{
    const std::vector<std::string> font_8x8 = {"1112 0000 0000", "1200 0020 0000", "1201 0034 0000", "0100 0000 0607"};
    const std::vector<std::string> font_8x14 = {"1111 0000 0000", "1201 0034 0000", "0100 0000 0B0C"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Index 0x11 comes first because its bit 7 protects registers 0 to 7; 0x0C clears that bit, so
    // the writes to 0x06 and 0x07 take. The display end is 0x1DF, or 479: the low byte 0xDF at
    // 0x12, and bit 8 in bit 1 of the overflow value 0x3E.
    const crtc_writes lines_480 = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                   {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
    auto then = [](crtc_writes a, const crtc_writes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The fake's miscellaneous output reads 0x67 in a colour mode: 0x67 & 0x0D | 0xE2.
    const std::vector<uint8_t> misc_480 = {0xE7};
    // The last two CRTC writes of the 480-line modes trim the display end to whole rows. 30 rows
    // of 16 and 60 of 8 fill 480 lines, end 479, low byte 0xDF; 34 rows of 14 take 476, end 475,
    // low byte 0xDB. For 0x0F02, 1201h with BL 30h chooses 350 lines, which the BIOS applies at
    // the next mode set, so mode 3 is set a second time before the font is loaded.
    const set_case cases[] = {
        {0x0F00, 3, {"0003 0000 0000"}, {}, {}, 3},
        {0x0F01, 3, with({"0003 0000 0000"}, font_8x8), {}, {}, 3},
        {0x0F02, 3, with({"0003 0000 0000", "1201 0030 0000", "0003 0000 0000"}, font_8x8), {}, {}, 3},
        {0x0F03, 3, with({"0003 0000 0000"}, font_8x14), {}, {}, 3},
        {0x0F05, 3, {"0003 0000 0000"}, then(lines_480, {{0x07, 0x3E}, {0x12, 0xDF}}), misc_480, 3},
        {0x0F06, 3, with({"0003 0000 0000"}, font_8x14), then(lines_480, {{0x07, 0x3E}, {0x12, 0xDB}}), misc_480, 3},
        {0x0F07, 3, with({"0003 0000 0000"}, font_8x8), then(lines_480, {{0x07, 0x3E}, {0x12, 0xDF}}), misc_480, 3},
        // Any other mode of the BIOS goes back to 3; a monochrome one stays in
        // 7, except for 43 rows, which needs mode 3.
        {0x0F00, 0x13, {"0003 0000 0000"}, {}, {}, 3},
        {0x0F00, 7, {"0007 0000 0000"}, {}, {}, 7},
        {0x0F01, 7, with({"0007 0000 0000"}, font_8x8), {}, {}, 7},
        {0x0F02, 7, with({"0007 0000 0000", "1201 0030 0000", "0003 0000 0000"}, font_8x8), {}, {}, 3},
    };
    for (const set_case &c : cases) {
        SetUp();
        boot(adapter::vga, c.start_mode);
        SCOPED_TRACE(testing::Message() << std::hex << "id " << c.id << " from mode " << int(c.start_mode));
        // The same 80 by 60 goes in for each id, to show that the overrides come from the entry
        // and not from a size worked out from the id.
        video_mode_entry entry = {c.id, 80, 60, 0};
        EXPECT_EQ(text_adapter_set_mode(&entry), 0);
        std::vector<std::string> calls = int10_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "0F00 0000 0000");
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.calls);
        EXPECT_EQ(bios->colour_crtc.writes, c.crtc);
        EXPECT_EQ(bios->vga.misc_writes, c.misc);
        EXPECT_EQ(bios->state.mode, c.final_mode);
        EXPECT_EQ(restore_needed, 1u);
        EXPECT_EQ(override_cols, 80u);
        EXPECT_EQ(override_rows, 60u);
    }
}

TEST_F(VideoTest, CrtcPortFollowsTheAddressingOfTheMiscellaneousOutput)
{
    boot(adapter::vga, 7);
    EXPECT_EQ(crtc_port(), 0x3B4);
    program_480_lines();
    EXPECT_EQ(bios->mono_crtc.writes.size(), 7u);
    EXPECT_TRUE(bios->colour_crtc.writes.empty());
    // Monochrome addressing (bit 0 clear) is kept: 0x66 & 0x0D | 0xE2.
    EXPECT_EQ(bios->vga.misc_writes, std::vector<uint8_t>{0xE6});
    // Changes the mode behind the setup's back: crtc_port must read the register again and not
    // keep its first answer.
    bios->enter_mode(3);
    EXPECT_EQ(crtc_port(), 0x3D4);
}

struct recalc_case {
    uint32_t override_rows;
    // The data area holds the number of the last row, so 24 means 25 rows.
    uint8_t bda_rows_minus_1;
    uint8_t char_height;
    uint8_t overflow_before;
    crtc_writes expected;
};

TEST_F(VideoTest, RecalcVerticalDisplayEndFromTheRowsAndTheCharacterHeight)
{
    // The end is rows times height less one. Its low byte goes to 0x12, its bit 8 to bit 1 of the
    // overflow register and its bit 9 to bit 6; the other overflow bits stay. For 34 rows of 16:
    // 544 - 1 = 543 = 0x21F, low byte 0x1F, and 0xFF without bits 1 and 6 is 0xBD, with bit 6 back
    // 0xFD.
    const recalc_case cases[] = {
        // 25 rows of 16 lines from the data area: end 399, bit 8 set.
        {0, 24, 16, 0x1F, {{0x11, 0x0E}, {0x12, 0x8F}, {0x07, 0x1F}}},
        // The override wins over the data area: 60 rows of 8, end 479.
        {60, 24, 8, 0x00, {{0x11, 0x0E}, {0x12, 0xDF}, {0x07, 0x02}}},
        // 34 rows of 16, end 543: bit 9 without bit 8.
        {34, 24, 16, 0xFF, {{0x11, 0x0E}, {0x12, 0x1F}, {0x07, 0xFD}}},
        // The old bits 1 and 6 go: end 399 has bit 8 only.
        {0, 24, 16, 0xFF, {{0x11, 0x0E}, {0x12, 0x8F}, {0x07, 0xBF}}},
    };
    for (const recalc_case &c : cases) {
        SetUp();
        boot();
        override_rows = c.override_rows;
        fake::pc().memory[0x484] = c.bda_rows_minus_1;
        fake::pc().memory[0x485] = c.char_height;
        bios->colour_crtc.registers[0x11] = 0x8E;   // write protection on
        bios->colour_crtc.registers[0x07] = c.overflow_before;
        // Index 0x11 goes from 0x8E to 0x0E before 0x07 is written, since the overflow register
        // ignores most of a write while bit 7 is set.
        recalc_vertical_display_end();
        EXPECT_EQ(bios->colour_crtc.writes, c.expected) << "override " << c.override_rows;
    }
}

// --- VBE -------------------------------------------------------------------

constexpr uint16_t text_attributes = 0x07;       // supported, TTY output, optional info
constexpr uint16_t graphics_attributes = 0x1B;   // supported, colour, graphics

struct vbe_probe_case {
    const char *what;
    fake::vbe_interface vbe;
    uint32_t heap_end;
    std::vector<uint16_t> ids;
};

fake::vbe_interface vbe_bios(std::vector<fake::vbe_mode> modes, uint16_t version = 0x0200)
{
    fake::vbe_interface v;
    v.present = true;
    v.version = version;
    v.modes = std::move(modes);
    return v;
}

TEST_F(VideoTest, VbeProbeListsOnlyTextModesBelow0x200)
{
    // A listed mode gets the id of its VBE number plus 0x200, so 0x108 becomes 0x308. Of these six
    // only 0x108 and 0x109 are supported text modes with BIOS output and a number below 0x200.
    const std::vector<fake::vbe_mode> mixed = {
        {0x108, text_attributes, 80, 60},
        {0x101, graphics_attributes, 640, 480},
        {0x10A, 0x01, 132, 43},                  // no BIOS text output
        {0x109, text_attributes, 132, 25},
        {0x208, text_attributes, 100, 37},       // above the VBE range
        {0x10C, 0x06, 132, 60},                  // not supported
    };
    fake::vbe_interface unknown = vbe_bios({{0x108, text_attributes, 80, 60}});
    unknown.list_raw = true;
    unknown.list_words = {0x155, 0x108, 0xFFFF};   // 0x155: function 01h fails
    fake::vbe_interface in_info = vbe_bios({{0x109, text_attributes, 132, 25}});
    in_info.list_in_info_block = true;
    fake::vbe_interface bad_signature = vbe_bios({{0x108, text_attributes, 80, 60}});
    bad_signature.signature[0] = 'X';
    fake::vbe_interface failing = vbe_bios({{0x108, text_attributes, 80, 60}});
    // AL 0x4F says the function exists, AH 1 that it failed; a probe that looked at AL alone would
    // go on.
    failing.info_ax = 0x014F;
    fake::vbe_interface endless = vbe_bios({});
    endless.list_raw = true;
    // 0x8000 words of two bytes fill 64 KiB, so the probe has to stop by itself at the end of the
    // segment. The value 0x0300 lies above the range and adds no entry.
    endless.list_words.assign(0x8000, 0x0300);   // the whole segment, no end mark

    // With the end at 0x400F, the first entry fills 0x4002 to 0x4009; a second would reach 0x4011
    // and does not fit.
    const vbe_probe_case cases[] = {
        {"mixed list", vbe_bios(mixed), video_test::heap_end, {0x308, 0x309}},
        {"version 1.2", vbe_bios({{0x108, text_attributes, 80, 60}}, 0x0102), video_test::heap_end, {0x308}},
        {"version 1.1", vbe_bios({{0x108, text_attributes, 80, 60}}, 0x0101), video_test::heap_end, {}},
        {"bad signature", bad_signature, video_test::heap_end, {}},
        {"function 00h fails", failing, video_test::heap_end, {}},
        {"mode without information", unknown, video_test::heap_end, {0x308}},
        {"list inside the information block", in_info, video_test::heap_end, {0x309}},
        {"no end mark", endless, video_test::heap_end, {}},
        // Room for one entry of 8 bytes after the even start.
        {"heap for one entry", vbe_bios(mixed), 0x4000 + 15, {0x308}},
        {"no heap", vbe_bios(mixed), 0x4000, {}},
    };
    for (const vbe_probe_case &c : cases) {
        SetUp();
        setup_heap_next = 0x4001;   // rounded up to 0x4002 for the list
        setup_heap_end = c.heap_end;
        boot();
        bios->state.vbe = c.vbe;

        video_drivers[1].mode_count = vbe_text_probe();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(list_ids(video_drivers[1]), c.ids);
        EXPECT_EQ(hw::ds_offset(video_drivers[1].modes), 0x4002);
        EXPECT_EQ(setup_heap_next, 0x4002 + 8 * c.ids.size());
    }
}

TEST_F(VideoTest, VbeProbeTakesTheSizeFromTheModeInformation)
{
    boot();
    bios->state.vbe = vbe_bios({{0x109, text_attributes, 132, 25}, {0x10A, text_attributes, 132, 43}});
    video_drivers[1].mode_count = vbe_text_probe();
    ASSERT_EQ(video_drivers[1].mode_count, 2);
    const video_mode_entry &e = video_drivers[1].modes[1];
    EXPECT_EQ(e.id, 0x30A);
    EXPECT_EQ(e.cols, 132);
    EXPECT_EQ(e.rows, 43);
    EXPECT_EQ(e.depth, 0);
}

struct vbe_set_case {
    const char *what;
    fake::vbe_mode mode;
    video_mode_entry entry;
    int32_t result;
    int32_t set;   // the mode function 02h set, -1 none
};

TEST_F(VideoTest, VbeSetTakesOnlyTextModesThatTheBiosSets)
{
    // The id less 0x200 is the number passed to the BIOS, so 0x309 sets 0x109. The entries of size
    // zero are modes asked for by number without being listed, so the driver has to check the
    // mode's attributes itself.
    const vbe_set_case cases[] = {
        {"listed text mode", {0x109, text_attributes, 132, 25}, {0x309, 132, 25, 0}, 0, 0x109},
        {"graphics mode through the range", {0x101, graphics_attributes, 640, 480}, {0x301, 0, 0, 0}, -1, -1},
        {"function 02h fails", {0x109, text_attributes, 132, 25, false}, {0x309, 132, 25, 0}, -1, -1},
        {"unknown mode", {0x109, text_attributes, 132, 25}, {0x30B, 0, 0, 0}, -1, -1},
    };
    for (const vbe_set_case &c : cases) {
        SetUp();
        boot();
        bios->state.vbe = vbe_bios({c.mode});
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vbe_text_set_mode(&c.entry), c.result);
        EXPECT_EQ(bios->state.vbe.mode_set, c.set);
        // A refused mode leaves the screen as it was, so neither the restore flag nor the
        // overrides may change.
        EXPECT_EQ(restore_needed, c.result == 0 ? 1u : 0u);
        EXPECT_EQ(override_cols, c.result == 0 ? c.entry.cols : 0u);
        EXPECT_EQ(override_rows, c.result == 0 ? c.entry.rows : 0u);
    }
}

// --- BIOS driver -------------------------------------------------------------

struct try_case {
    const char *what;
    uint8_t mode;
    int32_t result;
    uint8_t final_mode;
    uint32_t mode_sets;   // AH=00h calls that took
};

TEST_F(VideoTest, BiosTryModeGoesBackToTheStartingModeWhenTheBiosLandsElsewhere)
{
    // Mode 0x17 is unknown to the fake, so nothing is set and nothing needs undoing. Mode 0x18
    // lands in 0x13, which counts as one set, and the way back to 3 is the second.
    const try_case cases[] = {
        {"taken", 0x01, 0, 0x01, 1},
        {"not taken: still in the starting mode", 0x17, -1, 0x03, 0},
        {"lands in another mode: set back", 0x18, -1, 0x03, 2},
    };
    for (const try_case &c : cases) {
        SetUp();
        boot();
        boot_params.screen_info.orig_video_mode = 3;
        bios->state.falls_back[0x18] = 0x13;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bios_try_mode(c.mode), c.result);
        EXPECT_EQ(bios->state.mode, c.final_mode);
        EXPECT_EQ(bios->state.mode_sets, c.mode_sets);
        // Set after a refused try too, unlike in the VBE driver.
        EXPECT_EQ(restore_needed, 1u);
    }
}

class BiosScan : public VideoTest {
protected:
    void start(adapter kind)
    {
        boot(kind);
        // Extra text modes and a graphics mode beyond the standard ones.
        bios->state.modes[0x54] = {132, 43};
        bios->state.modes[0x55] = {132, 25};
        bios->state.modes[0x6A] = {100, 37, false};
        boot_params.screen_info.orig_video_mode = 3;
        // Set by hand in place of text_adapter_probe, so the BIOS log holds nothing but the scan's
        // own calls.
        adapter_class = kind == adapter::vga ? adapter_vga : kind == adapter::ega ? adapter_ega : adapter_cga_mda_hgc;
    }
    std::vector<uint8_t> modes_tried()
    {
        std::vector<uint8_t> tried;
        for (const bios_registers &r : bios->calls(0x00))
            tried.push_back(r.al);
        return tried;
    }
};

TEST_F(BiosScan, ListsTheTextModesThatTakeAndEndsInTheStartingMode)
{
    start(adapter::vga);
    video_drivers[2].mode_count = bios_mode_scan();
    ASSERT_EQ(list_ids(video_drivers[2]), (std::vector<uint16_t>{0x154, 0x155}));
    EXPECT_EQ(video_drivers[2].modes[0].cols, 132);
    EXPECT_EQ(video_drivers[2].modes[0].rows, 43);
    EXPECT_EQ(video_drivers[2].modes[1].rows, 25);

    // Each of 0x14 to 0x7F once; in between, back to mode 3 after a mode
    // that took (and, last, after the scan).
    std::vector<uint8_t> tried = modes_tried();
    std::vector<uint8_t> scanned;
    for (uint8_t m : tried)
        if (m != 3)
            scanned.push_back(m);
    // 0x14 to 0x7F is 0x6C modes, or 108. Dropping the 3s loses no scanned mode, as 3 lies below
    // that range.
    ASSERT_EQ(scanned.size(), 108u);
    for (uint32_t i = 0; i < scanned.size(); i++)
        EXPECT_EQ(scanned[i], 0x14 + i);
    EXPECT_EQ(tried.back(), 3);
    EXPECT_EQ(bios->state.mode, 3);
    EXPECT_EQ(restore_needed, 1u);
}

TEST_F(BiosScan, RunsOnEgaButNotOnCga)
{
    start(adapter::ega);
    EXPECT_EQ(bios_mode_scan(), 2);

    SetUp();
    start(adapter::cga_mda_hgc);
    EXPECT_EQ(bios_mode_scan(), 0);
    EXPECT_TRUE(fake::pc().bios_log.empty());
    EXPECT_EQ(restore_needed, 0u);
}

TEST_F(BiosScan, StopsWhereTheHeapEnds)
{
    start(adapter::vga);
    // One 8-byte entry fits, from 0x4000 to 0x4008. The scan lists 0x54 there and stops before
    // 0x55.
    setup_heap_end = 0x4000 + 8;
    EXPECT_EQ(bios_mode_scan(), 1);
    EXPECT_EQ(setup_heap_next, 0x4008u);
    // Once full it tries nothing more, but still goes back.
    EXPECT_EQ(modes_tried().back(), 3);
    EXPECT_LT(modes_tried().size(), 108u);
}

TEST_F(BiosScan, NeverListsAnIdThatAnotherListHolds)
{
    start(adapter::vga);
    // Static because the driver table keeps a pointer to it after the test returns, until the next
    // SetUp restores the table.
    static const video_mode_entry taken[] = {{0x154, 132, 43, 0}};
    video_drivers[1].modes = taken;
    video_drivers[1].mode_count = 1;
    video_drivers[2].mode_count = bios_mode_scan();
    EXPECT_EQ(list_ids(video_drivers[2]), std::vector<uint16_t>{0x155});
    // The id is looked up before the mode is set, so a mode another driver holds costs no mode
    // change.
    for (uint8_t m : modes_tried())
        EXPECT_NE(m, 0x54);
}

TEST_F(BiosScan, DriverSetModeTriesTheLowByteOfTheId)
{
    start(adapter::vga);
    video_mode_entry entry = {0x155, 0, 0, 0};
    EXPECT_EQ(bios_driver_set_mode(&entry), 0);
    EXPECT_EQ(bios->state.mode, 0x55);
    EXPECT_EQ(override_cols, 0u);
    EXPECT_EQ(override_rows, 0u);
}

} // namespace
