/*
 * Runs the steps of the setup one at a time on a fake PC: header copy, heap, BIOS queries,
 * keyboard, the switch to protected mode and the segment copies. A test first plants what the
 * loader or the BIOS would have left, in the setup segment, in boot_params or as an interrupt
 * handler, then calls one step and inspects the record, the memory or the logs of the fake. The
 * header copy reads the setup segment, while the heap and protected mode steps read
 * boot_params.hdr, so inputs must go to the right side. Table tests reset the state by hand before
 * each row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fake_pc.h>
#include <setup/protected_mode.h>
#include <setup/segment_copy.h>
#include <setup/setup.h>
#include <setup/setup_heap.h>
#include <setup/setup_steps.h>

#include "setup_test_support.h"

namespace {

class SetupSteps : public ::testing::Test {
protected:
    void SetUp() override { setup_test::reset_setup(); }

    // The setup header as the loader left it in the setup segment.
    setup_header &segment_header()
    {
        return *reinterpret_cast<setup_header *>(fake::setup_segment_memory() + SETUP_HEADER_OFFSET);
    }
    void put_word(uint16_t offset, uint16_t value)
    {
        memcpy(fake::setup_segment_memory() + offset, &value, 2);
    }
};

TEST_F(SetupSteps, HeaderCopyTakesEveryByteTheLoaderLeft)
{
    uint8_t *header = fake::setup_segment_memory() + SETUP_HEADER_OFFSET;
    // Since 7 is odd, no value repeats within 256 bytes, so a shifted or shortened copy shows. The
    // pattern also makes cmd_line_ptr nonzero, which keeps the old command line words from
    // replacing it.
    for (uint32_t i = 0; i < sizeof(setup_header); i++)
        header[i] = static_cast<uint8_t>(i * 7 + 1);
    fake::setup_segment_memory()[0x268] = 0xEE;   // past handover_offset: not copied
    copy_boot_header();
    EXPECT_EQ(memcmp(&boot_params.hdr, header, sizeof(setup_header)), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(&boot_params)[0x268], 0);
}

TEST_F(SetupSteps, OldCommandLineWords)
{
    // An offset below setup_move_size counts from the setup's own segment; 0x7FFF is the last such
    // value here. From 0x8000 on the base is 0x90000, giving 0x98000. A wrong magic word leaves
    // the pointer 0, and a pointer that is already set wins over the words.
    const struct {
        uint32_t cmd_line_ptr;
        uint16_t cl_magic, cl_offset, setup_move_size;
        uint32_t result;
    } cases[] = {
        {0, 0xA33F, 0x0100, 0x8000, uint32_t(fake::setup_segment) * 16 + 0x100},
        {0, 0xA33F, 0x8000, 0x8000, 0x98000},
        {0, 0xA33F, 0x7FFF, 0x8000, uint32_t(fake::setup_segment) * 16 + 0x7FFF},
        {0, 0xA33E, 0x0100, 0x8000, 0},
        {0x12345, 0xA33F, 0x0100, 0x8000, 0x12345},
    };
    for (const auto &c : cases) {
        setup_test::reset_setup();
        segment_header().cmd_line_ptr = c.cmd_line_ptr;
        segment_header().setup_move_size = c.setup_move_size;
        put_word(0x20, c.cl_magic);
        put_word(0x22, c.cl_offset);
        copy_boot_header();
        EXPECT_EQ(boot_params.hdr.cmd_line_ptr, c.result) << std::hex << c.cl_magic << " " << c.cl_offset;
    }
}

TEST_F(SetupSteps, HeapEndFromTheLoaderBelowTheStack)
{
    // The end is heap_end_ptr + 0x200, but at most the stack pointer less 0x200. So 0x5000 gives
    // 0x5200, while 0x8E00 would give 0x9000 and is lowered to 0x9000 - 0x200 = 0x8E00.
    const struct {
        uint16_t heap_end_ptr;
        uint16_t stack_pointer;
        uint32_t heap_end;
    } cases[] = {
        {0x5000, 0xFFF0, 0x5200},
        {0xFE00, 0xFFF0, 0xFDF0},   // 0x10000 in 32 bits, lowered below the stack
        {0xFE00, 0x9000, 0x8E00},
        {0x8E00, 0x9000, 0x8E00},
    };
    for (const auto &c : cases) {
        setup_test::reset_setup();
        boot_params.hdr.loadflags = CAN_USE_HEAP;
        boot_params.hdr.heap_end_ptr = c.heap_end_ptr;
        fake::pc().stack_pointer = c.stack_pointer;
        set_heap_end();
        EXPECT_EQ(setup_heap_end, c.heap_end) << std::hex << c.heap_end_ptr;
        // Only the end moves; the heap still starts right after the setup.
        EXPECT_EQ(setup_heap_next, fake::pc().setup_end);
        EXPECT_EQ(fake::pc().teletype, "");
    }
}

TEST_F(SetupSteps, AncientLoaderIsWarnedAndGetsNoHeap)
{
    // The reset left loadflags at 0, so this value carries no weight without CAN_USE_HEAP.
    boot_params.hdr.heap_end_ptr = 0x8000;
    set_heap_end();
    EXPECT_EQ(fake::pc().teletype, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
    EXPECT_EQ(setup_heap_end, fake::pc().setup_end);
    EXPECT_FALSE(setup_heap_has_room(1));
    EXPECT_EQ(setup_heap_alloc(1, 1), nullptr);
}

TEST_F(SetupSteps, HeapHandsOutAlignedRoomUntilItEnds)
{
    // From 0x4001 to 0x4010 there are 15 bytes, so a request for 15 fits and one for 16 does not.
    setup_heap_next = 0x4001;
    setup_heap_end = 0x4010;
    uint8_t *base = fake::setup_segment_memory();
    EXPECT_TRUE(setup_heap_has_room(15));
    EXPECT_FALSE(setup_heap_has_room(16));
    // The start is rounded up from 0x4001 to 0x4004, and the 4 bytes end at 0x4008. The padding is
    // lost to later requests.
    EXPECT_EQ(setup_heap_alloc(4, 4), base + 0x4004);
    EXPECT_EQ(setup_heap_next, 0x4008u);
    EXPECT_EQ(setup_heap_alloc(9, 1), nullptr) << "one byte short";
    EXPECT_EQ(setup_heap_next, 0x4008u) << "a failed allocation takes nothing";
    // Exactly the 8 bytes left: an allocation may end on setup_heap_end itself.
    EXPECT_EQ(setup_heap_alloc(8, 2), base + 0x4008);
    EXPECT_FALSE(setup_heap_has_room(1));
    // An unsigned end minus next would wrap here to 0xFFFFFFF0, so the order of the two has to be
    // tested as well.
    setup_heap_next = 0x4020;   // past the end: no room, not a huge one
    EXPECT_FALSE(setup_heap_has_room(0x10));
    EXPECT_EQ(setup_heap_alloc(1, 1), nullptr);
}

TEST_F(SetupSteps, SystemConfigTableIsCutTo16Bytes)
{
    // A table of 24 bytes at F000:E6F5, its length word first.
    const uint32_t table = 0xFE6F5;
    for (uint32_t i = 0; i < 24; i++)
        fake::pc().memory[table + i] = static_cast<uint8_t>(0xA0 + i);
    // The length word is little-endian and replaces the first two pattern bytes, so it has to be
    // written after the loop.
    fake::pc().memory[table] = 24;
    fake::pc().memory[table + 1] = 0;
    fake::pc().bios[0x15] = [](bios_registers &r) {
        if (r.ah != 0xC0)
            return;
        r.eflags &= ~eflags_carry;
        r.ah = 0;
        r.es = 0xF000;
        r.bx = 0xE6F5;
    };
    EXPECT_EQ(query_system_config(), 0);
    EXPECT_EQ(memcmp(boot_params.sys_desc_table, fake::pc().memory + table, 16), 0);
    // The copy is cut, but the length word inside it is not adjusted.
    EXPECT_EQ(boot_params.sys_desc_table[0], 24);

    // A short table: only its own length.
    setup_test::reset_setup();
    fake::pc().memory[table] = 6;
    // Filled beyond the table's 6 bytes, so that copying too much would put 0x55 where zeros are
    // expected.
    for (uint32_t i = 2; i < 16; i++)
        fake::pc().memory[table + i] = 0x55;
    fake::pc().bios[0x15] = [](bios_registers &r) {
        r.eflags &= ~eflags_carry;
        r.es = 0xF000;
        r.bx = 0xE6F5;
    };
    EXPECT_EQ(query_system_config(), 0);
    // The 6 bytes include the length word itself: two bytes of length, four of data, then the
    // zeros left by the reset.
    const uint8_t expected[16] = {6, 0, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(memcmp(boot_params.sys_desc_table, expected, 16), 0);
}

TEST_F(SetupSteps, SystemConfigFailureLeavesTheTableZero)
{
    // No service: the preset carry flag comes back.
    EXPECT_EQ(query_system_config(), -1);
    const uint8_t zero[16] = {};
    EXPECT_EQ(memcmp(boot_params.sys_desc_table, zero, 16), 0);
    EXPECT_EQ(fake::pc().bios_log.at(0).in.ah, 0xC0);
}

TEST_F(SetupSteps, SpeedStepRegistersAsTheBiosLeftThem)
{
    // With no INT 15h handler installed the registers come back unchanged, so the record first
    // shows the values passed in. The second call must then overwrite all four fields.
    query_ist_info();
    EXPECT_EQ(boot_params.ist_info.eax, 0xE980u);
    EXPECT_EQ(boot_params.ist_info.ebx, 0u);
    EXPECT_EQ(boot_params.ist_info.ecx, 0u);
    EXPECT_EQ(boot_params.ist_info.edx, 0x47534943u);

    fake::pc().bios[0x15] = [](bios_registers &r) {
        r.eax = 0x53495347;   // carry left set: stored all the same
        r.ebx = 0x80;
        r.ecx = 1;
        r.edx = 2;
    };
    query_ist_info();
    EXPECT_EQ(boot_params.ist_info.eax, 0x53495347u);
    EXPECT_EQ(boot_params.ist_info.ebx, 0x80u);
    EXPECT_EQ(boot_params.ist_info.ecx, 1u);
    EXPECT_EQ(boot_params.ist_info.edx, 2u);
}

TEST_F(SetupSteps, KeyboardShiftFlagsThenTypematicRate)
{
    fake::pc().bios[0x16] = [](bios_registers &r) {
        if (r.ah == 0x02)
            r.al = 0x20;   // Num Lock
    };
    keyboard_settings();
    EXPECT_EQ(boot_params.kbd_status, 0x20);
    // Exactly two calls: index 0 asks for the shift flags, and index 1 sets the typematic rate.
    ASSERT_EQ(fake::pc().bios_log.size(), 2u);
    EXPECT_EQ(fake::pc().bios_log[1].in.ax, 0x0305);
    EXPECT_EQ(fake::pc().bios_log[1].in.bx, 0);
}

// The ports enter_protected_mode writes itself, in order.
std::vector<fake::port_access> quieting_writes()
{
    std::vector<fake::port_access> writes;
    // Reads and writes to other ports are dropped, so the expected lists stay free of whatever
    // else the switch does on the bus.
    for (const fake::port_access &a : fake::port_log())
        if (a.is_write && (a.port == 0x70 || a.port == 0xF0 || a.port == 0xF1 || a.port == 0xA1 ||
                           a.port == 0x21))
            writes.push_back(a);
    return writes;
}

TEST_F(SetupSteps, ProtectedModeQuietsTheMachineAndJumps)
{
    boot_params.hdr.code32_start = 0x2345000;
    EXPECT_THROW(enter_protected_mode(), fake::halted);

    EXPECT_FALSE(fake::pc().pm32.interrupts_enabled);
    ASSERT_FALSE(fake::port_log().empty());
    EXPECT_EQ(fake::port_log()[0], (fake::port_access{0x70, 0x80, true})) << "NMI masked first";
    // The order matters as much as the values. 0xFB leaves only bit 2 of the first interrupt
    // controller open, the line that the second one is cascaded on, and the second is fully masked
    // before it.
    EXPECT_EQ(quieting_writes(), (std::vector<fake::port_access>{
                                     {0x70, 0x80, true},
                                     {0xF0, 0x00, true},
                                     {0xF1, 0x00, true},
                                     {0xA1, 0xFF, true},
                                     {0x21, 0xFB, true},
                                 }));
    EXPECT_TRUE(fake::pc().far_calls.empty());
    // With an empty interrupt table no interrupt could be served, so interrupts have to be off
    // before it is loaded.
    const uint8_t empty_idt[6] = {};
    EXPECT_EQ(memcmp(fake::pc().idtr, empty_idt, 6), 0);
    EXPECT_TRUE(fake::pc().gdtr_loaded);
    // The limit is the last valid offset: 5 descriptors of 8 bytes give 40 - 1 = 0x27.
    EXPECT_EQ(fake::pc().gdtr[0] | fake::pc().gdtr[1] << 8, 0x27);
    EXPECT_TRUE(fake::pc().pm32.entered);
    EXPECT_EQ(fake::pc().pm32.entry, 0x2345000u) << "a loader's code32_start is honoured";
}

TEST_F(SetupSteps, LoadersHookReplacesTheSetupsQuieting)
{
    // A real mode far pointer: segment 0x9000 in the high half, offset 0x1234 in the low half.
    boot_params.hdr.realmode_swtch = 0x90001234;
    EXPECT_THROW(enter_protected_mode(), fake::halted);
    EXPECT_EQ(fake::pc().far_calls, std::vector<uint32_t>{0x90001234});
    EXPECT_TRUE(fake::pc().pm32.interrupts_enabled) << "no CLI of the setup's own";
    for (const fake::port_access &a : fake::port_log())
        EXPECT_NE(a.port, 0x70);
    // The hook takes over only CLI and the NMI mask; the coprocessor and interrupt controller
    // writes remain, 5 - 1 = 4.
    EXPECT_EQ(quieting_writes().size(), 4u);
    EXPECT_TRUE(fake::pc().pm32.entered);
}

TEST_F(SetupSteps, SegmentCopiesMoveExactlyTheCountBothWays)
{
    // FS at a segment of its own; the far side starts at an odd offset.
    fake::pc().fs = 0x3000;
    const uint32_t far = 0x30000 + 0x101;
    // The counts lie on and around multiples of four, plus zero, so that whole groups, odd tails
    // and an empty copy are all tried.
    for (uint16_t n : {0, 1, 3, 4, 7, 8, 9, 17}) {
        // Surrounds the data with 0xEE on both sides, so a stray write before or after the range
        // shows up below.
        memset(fake::pc().memory + far - 8, 0xEE, 64);
        for (uint16_t i = 0; i < n; i++)
            fake::pc().memory[far + i] = static_cast<uint8_t>(0x10 + i);
        uint8_t near[32];
        memset(near, 0xCC, sizeof near);
        // The near side starts at an odd address too, which leaves a guard byte in front of it.
        copy_from_fs_segment(near + 1, 0x101, n);
        EXPECT_EQ(near[0], 0xCC);
        EXPECT_EQ(memcmp(near + 1, fake::pc().memory + far, n), 0) << n;
        EXPECT_EQ(near[1 + n], 0xCC) << "nothing past " << n << " bytes";

        uint8_t source[32];
        for (uint16_t i = 0; i < 32; i++)
            source[i] = static_cast<uint8_t>(0x80 + i);
        copy_to_fs_segment(0x101, source, n);
        EXPECT_EQ(memcmp(fake::pc().memory + far, source, n), 0) << n;
        // Still the 0xEE from the fill, since both the pattern and the copy stop at n bytes.
        EXPECT_EQ(fake::pc().memory[far + n], 0xEE) << n;
        EXPECT_EQ(fake::pc().memory[far - 1], 0xEE);

        uint8_t to[32];
        memset(to, 0xCC, sizeof to);
        setup_memcpy(to, source, n);
        EXPECT_EQ(memcmp(to, source, n), 0);
        EXPECT_EQ(to[n], 0xCC);
    }
}

TEST(DescriptorTable, FlatCodeDataAndTaskState)
{
    const uint8_t expected[5][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00},
        {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00},
        {0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00},
    };
    // The whole table is compared, 5 entries of 8 bytes, which is the size behind the limit loaded
    // by the protected mode step.
    EXPECT_EQ(memcmp(pm_descriptor_table, expected, sizeof expected), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pm_descriptor_table) % 16, 0u);
}

} // namespace
