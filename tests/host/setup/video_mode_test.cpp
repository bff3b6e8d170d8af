// Mode selection: the numbers and the keys that pick a mode, the menu, the
// typed entry, the prompt with its 30-second wait, and the whole video step.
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

constexpr uint16_t text_attributes = 0x07;
constexpr uint16_t graphics_attributes = 0x1B;

class ModeSelection : public VideoTest {
protected:
    // The video step up to its loop: first record, capture, level-0 probe.
    void start(adapter kind = adapter::vga, std::vector<fake::vbe_mode> vbe = {})
    {
        boot(kind);
        if (!vbe.empty()) {
            bios->state.vbe.present = true;
            bios->state.vbe.modes = std::move(vbe);
        }
        record_screen_parameters();
        capture_screen();
        // Level 0 leaves out the BIOS scan, so the lists hold adapter and VBE modes until a test
        // asks for the scan.
        probe_video_drivers(0);
        // Emptied after the probes, so that the calls a test sees come from its own mode choice.
        fake::pc().bios_log.clear();
        new_text();
    }
    // What a mode number led to.
    std::string outcome()
    {
        char text[32];
        // The order of the checks matters. A listed VBE mode sets the overrides too, and the text
        // adapter also makes AH=00h calls, so each check must come before the more general one
        // after it. A BIOS mode leaves the overrides at zero, so it is known by its mode-set calls
        // alone.
        if (bios->state.vbe.mode_set >= 0)
            std::snprintf(text, sizeof text, "vbe %X", bios->state.vbe.mode_set);
        else if (override_cols)
            std::snprintf(text, sizeof text, "text %ux%u", override_cols, override_rows);
        else if (!bios->calls(0x00).empty())
            std::snprintf(text, sizeof text, "bios %02X", bios->state.mode);
        else
            std::snprintf(text, sizeof text, "none");
        return text;
    }
    bool recalculated() const
    {
        // Index 0x12, the display end, is what recalc_vertical_display_end writes. The 480-line
        // modes write it as well, so for 0x0F05 to 0x0F07 this is true with or without bit 15 in
        // the number.
        for (const auto &w : bios->colour_crtc.writes)
            if (w.index == 0x12)
                return true;
        return false;
    }
};

// Order gives the menu positions. The seven VGA modes take 0 to 6, then 0x109 is 7, 0x10A 8, 0x10B
// 9 and 0x10C 10, which is key a; the graphics mode takes no place.
const std::vector<fake::vbe_mode> vbe_text_modes = {
    {0x109, text_attributes, 132, 25},
    {0x10A, text_attributes, 132, 43},
    {0x101, graphics_attributes, 640, 480},   // never listed
    {0x10B, text_attributes, 132, 50},
    {0x10C, text_attributes, 132, 60},
};

struct apply_case {
    adapter kind;
    uint16_t number;
    int32_t result;
    const char *outcome;
    bool recalc;
};

TEST_F(ModeSelection, NumbersPickModesByIdPositionSizeOrRange)
{
    // A size number holds the rows in the high byte and the columns in the low one: 0x2B84 is 43
    // and 132, 0x1950 is 25 and 80. Bit 15 of 0x8F00 asks for the recalculation, and the rest,
    // 0x0F00, picks the mode; 0xFFFF and 0xFFFE have that bit too, but are numbers of their own
    // and recalculate nothing. 0x0117 reports failure and yet ends as bios 03, since the BIOS was
    // asked and stayed in mode 3.
    const apply_case cases[] = {
        {adapter::vga, 0x0F04, 0, "none", false},
        {adapter::vga, 0xFFFF, 0, "text 80x25", false},
        {adapter::vga, 0xFFFE, 0, "text 80x50", false},
        {adapter::vga, 0x0003, 0, "text 80x28", false},   // key 3: the fourth shown mode
        {adapter::vga, 0x000A, 0, "vbe 10C", false},      // key a: the eleventh
        {adapter::vga, 0x0F01, 0, "text 80x50", false},
        {adapter::vga, 0x1950, 0, "text 80x25", false},   // 25 rows of 80: the first such
        {adapter::vga, 0x2B84, 0, "vbe 10A", false},      // 43 rows of 132
        {adapter::vga, 0x030B, 0, "vbe 10B", false},
        {adapter::vga, 0x8F00, 0, "text 80x25", true},
        {adapter::vga, 0x8F07, 0, "text 80x60", true},
        {adapter::vga, 0x0103, 0, "bios 03", false},      // the BIOS range, no scan needed
        {adapter::vga, 0x8101, 0, "bios 01", true},
        {adapter::vga, 0x0117, -1, "bios 03", false},     // a BIOS mode that does not take
        {adapter::vga, 0x0301, -1, "none", false},        // a VBE graphics mode
        {adapter::vga, 0x030D, -1, "none", false},        // a VBE mode the BIOS does not know
        {adapter::vga, 0x0180, -1, "none", false},
        {adapter::vga, 0x0400, -1, "none", false},
        {adapter::vga, 0xFFFD, -1, "none", false},
        {adapter::cga_mda_hgc, 0xFFFE, -1, "none", false},
        {adapter::cga_mda_hgc, 0x0F00, 0, "text 80x25", false},
        {adapter::ega, 0xFFFE, 0, "text 80x43", false},
        {adapter::ega, 0x0F02, -1, "none", false},
    };
    for (const apply_case &c : cases) {
        SetUp();
        start(c.kind, vbe_text_modes);
        SCOPED_TRACE(testing::Message() << std::hex << "number " << c.number << " adapter " << int(c.kind));
        EXPECT_EQ(apply_video_mode(c.number), c.result);
        EXPECT_EQ(outcome(), c.outcome);
        EXPECT_EQ(recalculated(), c.recalc);
        if (c.number == vmode_current) {
            EXPECT_TRUE(fake::pc().bios_log.empty());
        }
    }
}

TEST_F(ModeSelection, KeysAndPositionsAgreePastAModeWithoutAHeight)
{
    // A VBE BIOS reports a text mode with no rows: the menu leaves it out,
    // so the key it shows for the next mode must pick that mode.
    start(adapter::vga, {{0x108, text_attributes, 80, 0}, {0x109, text_attributes, 132, 25}});
    // Both the menu and the lookup have to skip 0x308. If the lookup counted it, key 7 would pick
    // the mode with no rows and 0x309 would be 8.
    list_video_modes();
    EXPECT_NE(new_text().find("7 309  132x25      VESA  \r\n"), std::string::npos);
    EXPECT_EQ(apply_video_mode(7), 0);
    EXPECT_EQ(outcome(), "vbe 109");
}

TEST_F(ModeSelection, MenuOfAVgaWithoutVbe)
{
    // F04 is missing from the middle because it is the number for keeping the current mode. Keys
    // follow the position and not the id, so key 4 picks F05.
    start();
    list_video_modes();
    EXPECT_EQ(new_text(),
              "Mode: Resolution:  Type: \r\n"
              "0 F00   80x25      VGA   \r\n"
              "1 F01   80x50      VGA   \r\n"
              "2 F02   80x43      VGA   \r\n"
              "3 F03   80x28      VGA   \r\n"
              "4 F05   80x30      VGA   \r\n"
              "5 F06   80x34      VGA   \r\n"
              "6 F07   80x60      VGA   \r\n");
}

TEST_F(ModeSelection, MenuOfACga)
{
    start(adapter::cga_mda_hgc);
    list_video_modes();
    EXPECT_EQ(new_text(), "Mode: Resolution:  Type: \r\n0 F00   80x25      CGA/MDA/HGC\r\n");
}

TEST_F(ModeSelection, LongMenuPrintsThreePerLineAndRunsOutOfKeys)
{
    // Seven adapter modes and 30 VBE modes make 37 entries, one more than the 36 keys 0 to 9 and a
    // to z. The last entry shows a blank for its key and can be picked by its id 31D.
    std::vector<fake::vbe_mode> many;
    for (uint16_t i = 0; i < 30; i++)
        many.push_back({static_cast<uint16_t>(0x100 + i), text_attributes, 132, static_cast<uint16_t>(20 + i)});
    start(adapter::vga, many);
    list_video_modes();

    std::vector<std::string> lines;
    std::string text = new_text();
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 1u + 13);   // 37 entries, the last line holding one
    EXPECT_EQ(lines[0], "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: ");
    EXPECT_EQ(lines[1], "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   ");
    EXPECT_EQ(lines[4], "9 302  132x22      VESA  a 303  132x23      VESA  b 304  132x24      VESA  ");
    EXPECT_EQ(lines[12], "x 31A  132x46      VESA  y 31B  132x47      VESA  z 31C  132x48      VESA  ");
    EXPECT_EQ(lines[13], "  31D  132x49      VESA  ");
    EXPECT_EQ(text.size(), text.rfind("\r\n") + 2);
}

TEST_F(ModeSelection, ThreePerLineFromTwentyEntriesCountingHiddenOnes)
{
    // Twelve shown modes, the hidden one and the seven of the adapter make 20 and give three
    // columns; eleven make 19 and give one, though hidden entries are not printed.
    const struct {
        uint16_t vbe_shown;
        const char *header;
    } cases[] = {
        {12, "Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"},
        {11, "Mode: Resolution:  Type: \r\n"},
    };
    for (const auto &c : cases) {
        SetUp();
        // 7 adapter modes, one VBE mode without columns, then the shown ones.
        std::vector<fake::vbe_mode> vbe = {{0x100, text_attributes, 0, 25}};
        for (uint16_t i = 0; i < c.vbe_shown; i++)
            vbe.push_back({static_cast<uint16_t>(0x101 + i), text_attributes, 132, 25});
        start(adapter::vga, vbe);
        list_video_modes();
        EXPECT_EQ(new_text().find(c.header), 0u) << c.vbe_shown;
    }
}

struct entry_case {
    const char *keys;
    int32_t length;
    uint32_t value;
    const char *echo;
};

TEST_F(ModeSelection, TypedEntryReadsEachCharacterAsAHexadecimalPlace)
{
    // Each character adds its digit value to 16 times the value so far, with letters running on
    // past f: s is 28, c 12, a 10, n 23. So scan gives 28 * 4096 + 12 * 256 + 10 * 16 + 23 =
    // 117943 = 0x1CCB7, and scb7 gives the same, as its b7 (183) equals an (10 * 16 + 23). The dot
    // after \x1b also ends the escape; without it the 7 would join it.
    const entry_case cases[] = {
        {"3\r", 1, 3, "3\r\n"},
        {"a\r", 1, 10, "a\r\n"},
        {"z\r", 1, 35, "z\r\n"},
        {"F01\r", 3, 0xF01, "F01\r\n"},
        {"1950\r", 4, 0x1950, "1950\r\n"},
        {"scan\r", 4, 0x1CCB7, "scan\r\n"},
        {"SCAN\r", 4, 0x1CCB7, "SCAN\r\n"},
        {"scb7\r", 4, 0x1CCB7, "scb7\r\n"},
        {"123456\r", 4, 0x1234, "1234\r\n"},               // a fifth character is ignored
        {"\b1\b\b2\r", 1, 2, "1\b \b2\r\n"},                // backspace on nothing prints nothing
        {"-!\x1b.7\r", 1, 7, "7\r\n"},                      // other keys are ignored
        {"\r", 0, 0, "\r\n"},
    };
    for (const entry_case &c : cases) {
        SetUp();
        start();
        keys->type(c.keys);
        uint32_t value = 0xDEAD;
        EXPECT_EQ(read_mode_entry(&value), c.length) << c.keys;
        EXPECT_EQ(value, c.value) << c.keys;
        EXPECT_EQ(new_text(), c.echo) << c.keys;
    }
}

// --- the prompt --------------------------------------------------------------

const char prompt[] = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const char entry_prompt[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST_F(ModeSelection, PromptTimesOutAtTheThirtiethChangeOfTheSeconds)
{
    start();
    EXPECT_EQ(interactive_mode_choice(), vmode_current);
    EXPECT_EQ(new_text(), prompt);
    // The wait counts changes of the clock's seconds. The first can come at once if a second is
    // nearly over, so 30 changes take between 29 and 30 seconds.
    EXPECT_GE(keys->elapsed(), 29u);
    EXPECT_LE(keys->elapsed(), 30u);
}

struct prompt_case {
    const char *what;
    std::vector<fake::scripted_key> keys;
    uint16_t result;
    uint32_t bells;
    uint32_t menus;
};

TEST_F(ModeSelection, PromptKeys)
{
    // The members of a key are the character, the scan code and the second at which it arrives. A
    // cursor key has character 0 and goes on like space, with no bell.
    const prompt_case cases[] = {
        {"space", {{' '}}, vmode_current, 0, 0},
        {"cursor key", {{0, 0x48}}, vmode_current, 0, 0},
        {"wrong key, then nothing", {{'x', 0, 5}}, vmode_current, 1, 0},
        {"two wrong keys, then space", {{'x'}, {'q'}, {' '}}, vmode_current, 2, 0},
        {"enter, a mode", {{'\r'}, {'6'}, {'\r'}}, 6, 0, 1},
        {"enter, nothing typed", {{'\r'}, {'\r'}}, vmode_current, 0, 1},
        {"enter, scan, a mode", {{'\r'}, {'s'}, {'c'}, {'a'}, {'n'}, {'\r'}, {'F'}, {'0'}, {'7'}, {'\r'}}, 0xF07, 0, 2},
    };
    for (const prompt_case &c : cases) {
        SetUp();
        start();
        // A key left from before the prompt is dropped; the others come after it.
        keys->keys = {{'y'}};
        for (fake::scripted_key k : c.keys) {
            // A key with no time of its own arrives at second 1, after the prompt has dropped what
            // was waiting; at second 0 it would be dropped like the y.
            k.at_second = k.at_second ? k.at_second : 1;
            keys->keys.push_back(k);
        }
        SCOPED_TRACE(c.what);
        EXPECT_EQ(interactive_mode_choice(), c.result);
        std::string text = new_text();
        EXPECT_EQ(text.find(prompt), 0u);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\a'), c.bells);
        size_t menus = 0;
        for (size_t at = 0; (at = text.find(entry_prompt, at)) != std::string::npos; at++)
            menus++;
        EXPECT_EQ(menus, c.menus);
        EXPECT_EQ(probe_done[1], c.menus == 2 ? 1 : 0);
    }
}

TEST_F(ModeSelection, EachWrongKeyStartsAFreshWait)
{
    start();
    // The key at second 20 starts the 30 changes over, so the end comes at 49 to 50 and not at 30.
    keys->keys = {{'x', 0, 20}};
    EXPECT_EQ(interactive_mode_choice(), vmode_current);
    EXPECT_GE(keys->elapsed(), 20u + 29);
    EXPECT_LE(keys->elapsed(), 20u + 30);
}

// A BIOS without keyboard or clock services: the prompt ends as its
// time-out would, whichever of the two is missing.
struct missing_service_case {
    const char *what;
    fake::answer keyboard;
    fake::answer clock;
    uint32_t updating_reads;   // of 1000 reads a second
    std::vector<fake::scripted_key> keys;
    uint16_t result;
    bool clock_ends_it;        // the 30 seconds pass; else the clock counts as absent
};

TEST_F(ModeSelection, PromptEndsOnABiosWithoutKeyboardOrClock)
{
    using fake::answer;
    const missing_service_case cases[] = {
        {"keyboard: carry alone", answer::carry_alone, answer::service, 0, {}, vmode_current, true},
        {"clock: carry alone", answer::service, answer::carry_alone, 0, {}, vmode_current, false},
        {"both: carry alone (qboot)", answer::carry_alone, answer::carry_alone, 0, {}, vmode_current, false},
        {"clock: carry alone; enter, a mode", answer::service, answer::carry_alone, 0,
         {{'\r', 0, 1}, {'6', 0, 1}, {'\r', 0, 1}}, 6, false},
        {"clock: fails while it updates", answer::service, answer::service, 5, {}, vmode_current, true},
    };
    for (const missing_service_case &c : cases) {
        SetUp();
        start();
        SCOPED_TRACE(c.what);
        keys->keyboard = c.keyboard;
        keys->clock = c.clock;
        keys->reads_per_second = 1000;
        keys->updating_reads = c.updating_reads;
        keys->keys = {c.keys.begin(), c.keys.end()};
        EXPECT_EQ(interactive_mode_choice(), c.result);
        EXPECT_EQ(new_text().find(prompt), 0u);
        if (c.clock_ends_it) {
            EXPECT_GE(keys->elapsed(), 29u);
            EXPECT_LE(keys->elapsed(), 30u);
        } else if (c.keys.empty()) {
            // 65536 failed reads in a row: a clock that never answers.
            EXPECT_EQ(keys->clock_reads, 0x10000u);
        }
        size_t key_reads = 0;
        for (const fake::bios_call_record &r : fake::pc().bios_log)
            key_reads += r.number == 0x16 && r.in.ah == 0x00;
        EXPECT_EQ(key_reads, c.keys.size());
    }
}

TEST_F(ModeSelection, ScanListsTheBiosModesOnceAndTheMenuShowsThem)
{
    start();
    bios->state.modes[0x54] = {132, 43};
    keys->type("\rscan\rscan\r\r", 1);
    EXPECT_EQ(interactive_mode_choice(), vmode_current);
    std::string text = new_text();
    EXPECT_NE(text.find("7 154  132x43      BIOS  \r\n"), std::string::npos);
    EXPECT_EQ(video_drivers[2].mode_count, 1);
    // The second request only lists again: one scan of 108 modes.
    uint32_t tries = 0;
    for (const bios_registers &r : bios->calls(0x00))
        tries += r.al == 0x7F;
    EXPECT_EQ(tries, 1u);
}

// --- the whole step ----------------------------------------------------------

class VideoStep : public ModeSelection {
protected:
    void boot_with_text(adapter kind = adapter::vga, uint16_t vid_mode = vmode_normal)
    {
        boot(kind);
        boot_params.hdr.vid_mode = vid_mode;
        setup_heap_next = 0x4321;   // the step starts the heap over
        bios->put_text(0, "Booting from the loader");
        bios->put_text(24, "last line");
        bios->state.cursor = 0x1805;
    }
    // A cell from the first row and one from the last of 25; attribute 7 in the high byte, the
    // character in the low.
    bool text_back() { return bios->text_buffer()[0] == (0x0700 | 'B') && bios->text_buffer()[24 * 80] == (0x0700 | 'l'); }
};

TEST_F(VideoStep, NormalModeIsSetAgainAndTheTextComesBack)
{
    boot_with_text();
    video_mode_setup();
    EXPECT_EQ(boot_params.hdr.vid_mode, vmode_normal);
    EXPECT_EQ(bios->calls(0x00).size(), 1u);
    EXPECT_TRUE(text_back());
    EXPECT_EQ(bios->state.cursor, 0x1805);
    EXPECT_EQ(boot_params.screen_info.orig_x, 5);
    EXPECT_EQ(boot_params.screen_info.orig_y, 24);
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
    EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, 1);
    // Captured cells first in the heap, from setup end.
    EXPECT_EQ(hw::ds_offset(saved_screen.cells), fake::pc().setup_end);
}

TEST_F(VideoStep, CurrentModeSetsNothingAndRecordsWhatTheBiosShows)
{
    boot_with_text(adapter::vga, vmode_current);
    // Stored as rows less one. The first record still takes 25 rows for the capture, while the
    // last record reads this byte and gives 50.
    fake::pc().memory[0x484] = 49;   // a VGA showing 50 rows at boot
    video_mode_setup();
    EXPECT_EQ(boot_params.hdr.vid_mode, vmode_current);
    EXPECT_TRUE(bios->calls(0x00).empty());
    EXPECT_TRUE(bios->calls(0x02).empty());   // no redraw, no cursor set
    EXPECT_EQ(saved_screen.rows, 25);         // the first record's rows
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 50);
}

TEST_F(VideoStep, AskWithoutAKeyKeepsTheMode)
{
    boot_with_text(adapter::vga, vmode_ask);
    video_mode_setup();
    EXPECT_EQ(boot_params.hdr.vid_mode, vmode_current);
    EXPECT_TRUE(bios->calls(0x00).empty());
    EXPECT_EQ(new_text(), prompt);
}

TEST_F(VideoStep, UndefinedNumberIsReportedAndThePromptFollows)
{
    boot_with_text(adapter::cga_mda_hgc, vmode_extended);
    // The number fffe is refused on a CGA; the keys then answer the prompt: Enter for the menu,
    // F00 for the mode.
    keys->type("\rF00\r", 1);
    video_mode_setup();
    std::string text = new_text();
    EXPECT_EQ(text.find(std::string("Undefined video mode number: fffe\r\n") + prompt), 0u) << text;
    EXPECT_EQ(boot_params.hdr.vid_mode, 0x0F00);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
}

TEST_F(VideoStep, OnABiosWithoutKeyboardOrClockAskAndUndefinedModesKeepTheMode)
{
    for (uint16_t asked : {vmode_ask, vmode_extended}) {
        SetUp();
        boot_with_text(asked == vmode_ask ? adapter::vga : adapter::cga_mda_hgc, asked);
        keys->keyboard = fake::answer::carry_alone;
        keys->clock = fake::answer::carry_alone;
        video_mode_setup();
        EXPECT_EQ(boot_params.hdr.vid_mode, vmode_current);
        EXPECT_TRUE(bios->calls(0x00).empty());
        std::string text = new_text();
        EXPECT_EQ(text, asked == vmode_ask ? std::string(prompt)
                                           : std::string("Undefined video mode number: fffe\r\n") + prompt);
    }
}

TEST_F(VideoStep, SixtyRowsFromTheMenu)
{
    boot_with_text(adapter::vga, vmode_ask);
    keys->type("\r6\r", 1);
    video_mode_setup();
    EXPECT_EQ(boot_params.hdr.vid_mode, 6);   // the key as typed
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 60);
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
    EXPECT_TRUE(text_back());
    // The last cell of row 60. The saved text has 25 rows, so the rest of the larger screen has to
    // be filled with spaces of attribute 7.
    EXPECT_EQ(bios->text_buffer()[59 * 80 + 79], 0x0720);
}

TEST_F(VideoStep, AfterAScanTheTextComesBackEvenWhenTheModeIsKept)
{
    boot_with_text(adapter::vga, vmode_ask);
    keys->type("\rscan\r\r", 1);
    video_mode_setup();
    EXPECT_EQ(boot_params.hdr.vid_mode, vmode_current);
    // The scan set modes and so lost the text; restore_needed brings the redraw even though the
    // choice is to keep the mode.
    EXPECT_EQ(bios->state.mode, 3);
    EXPECT_TRUE(text_back());
    EXPECT_EQ(bios->state.cursor, 0x1805);
}

TEST_F(VideoStep, WithoutAHeapNothingIsCapturedAndOnlyTheAdapterListsModes)
{
    boot_with_text();
    // The step starts the heap at setup_end, so an end at the same place leaves no room for the
    // cells or for a list.
    setup_heap_end = fake::pc().setup_end;
    bios->state.vbe = {};
    bios->state.vbe.present = true;
    bios->state.vbe.modes = {{0x109, text_attributes, 132, 25}};
    boot_params.hdr.vid_mode = 0x0309;   // still reachable through the VBE range
    video_mode_setup();
    EXPECT_EQ(saved_screen.cells, nullptr);
    EXPECT_EQ(video_drivers[1].mode_count, 0);
    // The list is empty, but 0x0309 lies in the VBE range and goes to the BIOS as 0x0309 - 0x200 =
    // 0x109.
    EXPECT_EQ(bios->state.vbe.mode_set, 0x109);
    EXPECT_TRUE(bios->calls(0x02).empty());
    // No override from an unlisted set: the data area, as the VBE BIOS left it.
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 132);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
}

} // namespace
