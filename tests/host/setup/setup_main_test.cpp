// The whole setup_main sequence on a fake PC with a fit processor, an E820h
// map, a VGA BIOS and a keyboard: what reaches the record, the order of the
// BIOS steps, and the ways the sequence stops or warns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <fake_pc.h>
#include <fake_uart.h>
#include <setup/bios_memory.h>
#include <setup/setup.h>
#include <setup/setup_heap.h>

#include "setup_test_support.h"
#include "video_test_support.h"

namespace {

constexpr uint32_t code32_start = 0x100000;
// Bit 6, the PAE flag, is among the bits set here; the refusal test clears just that one.
constexpr uint32_t leaf1_edx_fit = 0x078BFBFF;
constexpr uint32_t long_mode = 1u << 29;

// Tests adjust the loader's header or the CPU answers after SetUp and then run the whole sequence.
// The table test calls SetUp again by hand for each row, so SetUp has to put back whatever a run
// changes.
class SetupMain : public video_test::VideoTest {
protected:
    void SetUp() override
    {
        VideoTest::SetUp();
        // As the setup's data holds them at entry: no serial port, no heap.
        early_serial_port = 0;
        // Equal start and end make the heap empty, so any room seen later comes from what
        // setup_main does with heap_end_ptr.
        setup_heap_next = setup_heap_end = fake::pc().setup_end;
        uart = std::make_unique<fake::uart_8250>(0x3F8);
        boot();
        fit_processor(leaf1_edx_fit);

        header().code32_start = code32_start;
        header().loadflags = LOADED_HIGH | CAN_USE_HEAP;
        // The heap end is this value plus 0x200: 0x8E00 + 0x200 = 0x9000, which the first test
        // expects in setup_heap_end.
        header().heap_end_ptr = 0x8E00;
        header().setup_move_size = 0x8000;
        header().vid_mode = 0xFFFF;
        header().cmd_line_ptr = setup_test::cmd_line_address;
        // The serial option gives port 0x3F8 and divisor 115200 / 115200 = 1. The separate word
        // debug asks for the notice that is expected on both the screen and the UART.
        fake::put_string(setup_test::cmd_line_address, "earlyprintk=serial,ttyS0,115200 debug");

        // INT 15h: a two-entry E820h map, the configuration table, the rest
        // untouched (carry stays set).
        fake::pc().memory[0xFE6F5] = 8;
        fake::pc().bios[0x15] = [this](bios_registers &r) {
            if (r.ax == 0xE820) {
                static const e820_entry map[2] = {{0, 0x9FC00, 1}, {0x100000, 0x1FF00000, 1}};
                // EBX picks the entry: 0 gives the first and hands back 1, 1 gives the second and
                // hands back 0, which ends the map. The reply goes straight into the setup's
                // buffer, so ES:DI plays no part.
                e820_reply_buffer = map[r.ebx];
                r.eax = 0x534D4150;
                r.ebx = r.ebx == 0 ? 1 : 0;
                r.eflags &= ~eflags_carry;
            } else if (r.ah == 0xC0) {
                // Clearing carry reports success. F000:E6F5 is linear 0xF0000 + 0xE6F5 = 0xFE6F5,
                // where the table length was written above.
                r.eflags &= ~eflags_carry;
                r.es = 0xF000;
                r.bx = 0xE6F5;
            }
        };
        // INT 16h: the shift flags here, the keys from the keyboard fake.
        keyboard_service = fake::pc().bios[0x16];
        // The previous service must be saved before this assignment, because the wrapper forwards
        // to it; saved afterwards it would be the wrapper itself and recurse without end.
        fake::pc().bios[0x16] = [this](bios_registers &r) {
            if (r.ah == 0x02)
                r.al = 0x20;
            else if (keyboard_service)
                keyboard_service(r);
        };
    }

    // Gives the loader's copy in the setup segment, not boot_params.hdr, so a change made through
    // it counts only before setup_main copies the header.
    setup_header &header()
    {
        return *reinterpret_cast<setup_header *>(fake::setup_segment_memory() + SETUP_HEADER_OFFSET);
    }

    void fit_processor(uint32_t leaf1_edx)
    {
        auto &cpuid = fake::pc().cpuid;
        cpuid[0] = {0xD, 0x756E6547, 0x6C65746E, 0x49656E69};   // "GenuineIntel"
        cpuid[1] = {0x000306A9, 0, 0, leaf1_edx};
        // The highest extended leaf must reach at least 0x80000001, or code that checks the range
        // first would not get to the long mode bit.
        cpuid[0x80000000] = {0x80000008, 0, 0, 0};
        cpuid[0x80000001] = {0, 0, 0, long_mode};
    }

    // Index in the BIOS log of the first call that `match` accepts.
    size_t first_call(const std::function<bool(const fake::bios_call_record &)> &match)
    {
        // Without a match this is the length of the log, so a result equal to bios_log.size()
        // means that no such call was made.
        const auto &log = fake::pc().bios_log;
        return static_cast<size_t>(std::find_if(log.begin(), log.end(), match) - log.begin());
    }

    // setup_main ends in fake::halted both when it jumps and when it refuses to boot, so the
    // exception alone does not show success; pm32.entered does.
    void run_setup_main() { EXPECT_THROW(setup_main(), fake::halted); }

    fake::bios_service keyboard_service;
    std::unique_ptr<fake::uart_8250> uart;
};

TEST_F(SetupMain, FillsTheRecordAndEntersTheDecompressor)
{
    run_setup_main();

    ASSERT_TRUE(fake::pc().pm32.entered);
    EXPECT_EQ(fake::pc().pm32.entry, code32_start);
    EXPECT_FALSE(fake::pc().pm32.interrupts_enabled);

    EXPECT_EQ(boot_params.hdr.code32_start, code32_start);
    EXPECT_EQ(boot_params.hdr.cmd_line_ptr, setup_test::cmd_line_address);
    EXPECT_EQ(boot_params.hdr.heap_end_ptr, 0x8E00);
    EXPECT_EQ(setup_heap_end, 0x9000u);
    EXPECT_EQ(boot_params.kbd_status, 0x20);
    EXPECT_EQ(boot_params.sys_desc_table[0], 8);
    // The INT 15h fake leaves the registers alone for AX=E980h, so the record holds the values the
    // setup passed in.
    EXPECT_EQ(boot_params.ist_info.eax, 0xE980u);
    EXPECT_EQ(boot_params.ist_info.edx, 0x47534943u);
    ASSERT_EQ(boot_params.e820_entries, 2);
    EXPECT_EQ(boot_params.e820_map[1].addr, 0x100000u);
    EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
    EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);

    // The text has 27 characters; CR and LF make it 29.
    EXPECT_EQ(fake::pc().teletype.substr(0, 29), "early console in setup code\r\n");
    EXPECT_EQ(uart->transmitted.substr(0, 29), "early console in setup code\r\n");
    EXPECT_EQ(early_serial_port, 0x3F8u);
    EXPECT_EQ(uart->divisor, 1);
}

TEST_F(SetupMain, BiosStepsInOrderEachWithAFreshBlock)
{
    run_setup_main();
    size_t long_mode_hint = first_call([](auto &c) { return c.number == 0x15 && c.in.ax == 0xEC00; });
    size_t memory = first_call([](auto &c) { return c.number == 0x15 && c.in.ax == 0xE820; });
    size_t shift_flags = first_call([](auto &c) { return c.number == 0x16 && c.in.ah == 0x02; });
    size_t typematic = first_call([](auto &c) { return c.number == 0x16 && c.in.ax == 0x0305; });
    size_t config = first_call([](auto &c) { return c.number == 0x15 && c.in.ah == 0xC0; });
    size_t speedstep = first_call([](auto &c) { return c.number == 0x15 && c.in.ax == 0xE980; });
    // AH=0Eh is left out because the early notice is already printed with it, well before the
    // video step.
    size_t video = first_call([](auto &c) { return c.number == 0x10 && c.in.ah != 0x0E; });
    const size_t calls = fake::pc().bios_log.size();
    EXPECT_LT(long_mode_hint, memory);
    EXPECT_LT(memory, shift_flags);
    EXPECT_LT(shift_flags, typematic);
    EXPECT_LT(typematic, config);
    EXPECT_LT(config, speedstep);
    EXPECT_LT(speedstep, video);
    // The strict chain also proves that each of these calls was made: a missing one would have the
    // index `calls` and fail its comparison.
    EXPECT_LT(video, calls);
    EXPECT_EQ(fake::pc().bios_log[long_mode_hint].in.bx, 2);
    EXPECT_EQ(fake::pc().bios_log[typematic].in.bx, 0);

    for (const fake::bios_call_record &c : fake::pc().bios_log) {
        EXPECT_EQ(c.in.ds, fake::setup_segment) << "INT " << int(c.number);
        // With carry set on entry, a service that does nothing reads as a failure.
        EXPECT_TRUE(c.in.eflags & eflags_carry) << "INT " << int(c.number) << " AX " << c.in.ax;
    }
}

TEST_F(SetupMain, UnfitProcessorStopsBeforeAnyOtherStep)
{
    fit_processor(leaf1_edx_fit & ~(1u << 6));   // no PAE
    run_setup_main();
    EXPECT_FALSE(fake::pc().pm32.entered);
    const std::string &text = fake::pc().teletype;
    const std::string refusal = "Unable to boot - please use a kernel appropriate for your CPU.\r\n";
    // Keeps the subtraction below from wrapping on a short text. Only the end is compared, since
    // other messages may come before the refusal.
    ASSERT_GE(text.size(), refusal.size());
    EXPECT_EQ(text.substr(text.size() - refusal.size()), refusal);
    EXPECT_EQ(first_call([](auto &c) { return c.number == 0x15; }), fake::pc().bios_log.size())
        << "no INT 15h after the refusal";
}

TEST_F(SetupMain, DebugNoticeWhenAskedOrWhenTheCommandLineIsOutOfReach)
{
    // Only the whole word debug counts, so debug=1 gives no notice. A pointer of 0, or of 0x100000
    // just past the first MiB, leaves no readable command line, and the notice is then printed
    // anyway.
    const struct {
        uint32_t cmd_line_ptr;
        const char *text;
        bool notice;
    } cases[] = {
        {setup_test::cmd_line_address, "quiet debug", true},
        {setup_test::cmd_line_address, "quiet debug=1", false},
        {0, "", true},
        {0x100000, "", true},
    };
    for (const auto &c : cases) {
        SetUp();
        header().cmd_line_ptr = c.cmd_line_ptr;
        if (c.cmd_line_ptr == setup_test::cmd_line_address)
            fake::put_string(c.cmd_line_ptr, c.text);
        run_setup_main();
        EXPECT_EQ(fake::pc().teletype.rfind("early console in setup code\r\n", 0) == 0, c.notice)
            << std::hex << c.cmd_line_ptr << " " << c.text;
        EXPECT_TRUE(fake::pc().pm32.entered);
        EXPECT_EQ(early_serial_port, 0u);
    }
}

TEST_F(SetupMain, AncientLoaderIsWarnedAndTheBootGoesOn)
{
    // Without CAN_USE_HEAP the 0x8E00 in heap_end_ptr is ignored and the heap stays empty.
    header().loadflags = LOADED_HIGH;
    fake::put_string(setup_test::cmd_line_address, "quiet");
    run_setup_main();
    EXPECT_EQ(fake::pc().teletype.rfind("WARNING: Ancient bootloader, some functionality may be limited!\r\n", 0),
              0u);
    EXPECT_EQ(setup_heap_end, fake::pc().setup_end);
    EXPECT_TRUE(fake::pc().pm32.entered);
}

TEST_F(SetupMain, OldLoadersCommandLineWordsAreFollowed)
{
    header().cmd_line_ptr = 0;
    // The offset 0x7000 is below setup_move_size (0x8000), so it counts from the setup's own
    // segment.
    const uint16_t magic = 0xA33F, offset = 0x7000;
    memcpy(fake::setup_segment_memory() + 0x20, &magic, 2);
    memcpy(fake::setup_segment_memory() + 0x22, &offset, 2);
    fake::put_string(fake::setup_segment * 16 + offset, "earlyprintk=ttyS0");
    run_setup_main();
    EXPECT_EQ(boot_params.hdr.cmd_line_ptr, uint32_t(fake::setup_segment) * 16 + offset);
    EXPECT_EQ(early_serial_port, 0x3F8u);
    // No speed is given, so 9600 baud applies: 115200 / 9600 = 12.
    EXPECT_EQ(uart->divisor, 12);
    EXPECT_EQ(fake::pc().teletype.find("early console in setup code"), std::string::npos);
}

} // namespace
