// The kernel's area check: where the initial ramdisk lies against
// [K, K + init_size), what the e820 map (its table and its extension
// records) says of that area, and the stop with its message on both
// consoles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/globals.h"
#include "decompressor/kernel_area.h"
#include "fake_crtc.h"
#include "fake_machine.h"
#include "fake_uart.h"
#include "test_support.h"

namespace {

// The 16-bit road's K with an area of 32 MiB: [16 MiB, 48 MiB).
constexpr uint64_t k = 0x1000000;
constexpr uint32_t init_size = 0x2000000;
// Exclusive, 0x3000000; the last byte of the area is 0x2FFFFFF, which is how the messages print
// it.
constexpr uint64_t area_end = k + init_size;
constexpr uint64_t gib4 = 0x100000000;

// A map that covers the area, for the ramdisk rows.
const std::vector<e820_entry> whole = {{0, 0x9FC00, E820_RAM}, {0x100000, 0x7F00000, E820_RAM}};

// Splits both values as the record stores them: an image at 0x1010A0000 becomes 0x10A0000 in the
// header and 1 in the extension field.
void set_ramdisk(boot_params &bp, uint64_t image, uint64_t size)
{
    bp.hdr.ramdisk_image = static_cast<uint32_t>(image);
    bp.ext_ramdisk_image = static_cast<uint32_t>(image >> 32);
    bp.hdr.ramdisk_size = static_cast<uint32_t>(size);
    bp.ext_ramdisk_size = static_cast<uint32_t>(size >> 32);
}

// The map must fit the table's E820_MAX_ENTRIES, since nothing here checks it. Entries left from
// an earlier, longer map stay in place but lie past the count.
void set_map(boot_params &bp, const std::vector<e820_entry> &map)
{
    for (size_t i = 0; i < map.size(); i++)
        bp.e820_map[i] = map[i];
    bp.e820_entries = static_cast<uint8_t>(map.size());
}

boot_params record()
{
    boot_params bp{};
    bp.hdr.init_size = init_size;
    // Any test with a ramdisk needs a non-zero loader type, because with 0 the ramdisk fields are
    // ignored and no clash would be found.
    bp.hdr.type_of_loader = 0x72;
    return bp;
}

struct ramdisk_case {
    const char *what;
    uint64_t image;
    uint64_t size;
    uint32_t fault;
    // Zero means the extension fields hold real values; a row sets it to make the high halves
    // count as garbage.
    uint8_t sentinel = 0;
    uint8_t type_of_loader = 0x72;
};

TEST(KernelArea, RamdiskAgainstTheArea)
{
    // The ramdisk and the area are half-open ranges, so touching at K or at the area's end is no
    // clash. The 48 MiB ramdisk at 0xED3000 ends at 0x2F13000, across K. The one of 4 GiB has a
    // low size half of 0 and would look absent if the high half were dropped, which is just what a
    // set sentinel does.
    const ramdisk_case cases[] = {
        {"none", 0, 0, kernel_area_fits},
        {"before, ending at K", k - 0x100000, 0x100000, kernel_area_fits},
        {"inside (QEMU -kernel, ISOLINUX, 48 MiB)", 0x10A0000, 0x2040000, kernel_area_holds_ramdisk},
        {"over the start (GRUB linux16, 48 MiB)", 0xED3000, 0x2040000, kernel_area_holds_ramdisk},
        {"over the end", area_end - 0x1000, 0x100000, kernel_area_holds_ramdisk},
        {"around the whole area", 0x800000, 0x4000000, kernel_area_holds_ramdisk},
        {"just after", area_end, 0x100000, kernel_area_fits},
        {"above 4 GiB, its low half inside", gib4 + 0x10A0000, 0x1000000, kernel_area_fits},
        {"4 GiB long by its high half, from below", 0x100000, gib4, kernel_area_holds_ramdisk},
        {"sentinel set: the high halves do not count", gib4 + 0x10A0000, 0x1000000,
         kernel_area_holds_ramdisk, 0xFF},
        {"sentinel set: a size of 4 GiB counts as 0", 0x100000, gib4, kernel_area_fits, 0xFF},
        {"size 0, inside", 0x10A0000, 0, kernel_area_fits},
        {"no loader named: the kernel ignores it", 0x10A0000, 0x2040000, kernel_area_fits, 0, 0},
    };
    for (const ramdisk_case &c : cases) {
        SCOPED_TRACE(c.what);
        boot_params bp = record();
        // Covers the area completely with usable memory, so the fault depends on the ramdisk
        // alone.
        set_map(bp, whole);
        set_ramdisk(bp, c.image, c.size);
        bp.sentinel = c.sentinel;
        bp.hdr.type_of_loader = c.type_of_loader;
        kernel_area_report r = examine_kernel_area(&bp, k);
        EXPECT_EQ(r.fault, c.fault);
        // The bounds are reported for the rows that fit as well, not only with a fault.
        EXPECT_EQ(r.area_start, k);
        EXPECT_EQ(r.area_end, area_end);
    }
}

struct map_case {
    const char *what;
    std::vector<e820_entry> map;
    uint32_t fault;
    // The lowest address inside the area that is not usable; it has a meaning only with the
    // not-memory fault.
    uint64_t unusable = 0;
};

TEST(KernelArea, MemoryMapAgainstTheArea)
{
    // The area passes if usable entries cover it together, in any order, and no entry of another
    // type touches it, even one listed over RAM. The reported address is kept inside the area: a
    // reserved range from 0xF00000 to 0x1100000 gives K, not 0xF00000. An entry at 0x100000 with
    // length 2^64 - 1 would wrap to an end of 0xFFFFF; it has to count as reaching the top, not as
    // empty.
    const map_case cases[] = {
        {"no map: nothing known, nothing checked", {}, kernel_area_fits},
        {"one entry past the area", whole, kernel_area_fits},
        {"one entry of exactly the area", {{k, init_size, E820_RAM}}, kernel_area_fits},
        {"memory ends at K (16 MiB)", {{0, 0x9FC00, E820_RAM}, {0x100000, 0xF00000, E820_RAM}},
         kernel_area_not_memory, k},
        {"memory ends inside (17 MiB)",
         {{0x100000, 0xFE0000, E820_RAM}, {0x10E0000, 0x20000, E820_RESERVED}},
         kernel_area_not_memory, 0x10E0000},
        {"memory ends a byte short", {{0x100000, area_end - 0x100001, E820_RAM}}, kernel_area_not_memory,
         area_end - 1},
        {"split over adjacent entries, out of order",
         {{0x2000000, 0x2000000, E820_RAM}, {0x100000, 0x1000000, E820_RAM}, {0x1100000, 0xF00000, E820_RAM}},
         kernel_area_fits},
        {"overlapping usable entries", {{0x100000, 0x1800000, E820_RAM}, {0x1000000, 0x3000000, E820_RAM}},
         kernel_area_fits},
        {"a reserved hole",
         {{0x100000, 0x1F00000, E820_RAM}, {0x2000000, 0x1000, E820_RESERVED},
          {0x2001000, 0x4000000, E820_RAM}},
         kernel_area_not_memory, 0x2000000},
        {"a gap that nothing lists", {{0x100000, 0x1F00000, E820_RAM}, {0x2100000, 0x4000000, E820_RAM}},
         kernel_area_not_memory, 0x2000000},
        {"reserved listed over usable RAM", {{0x100000, 0x8000000, E820_RAM}, {0x1800000, 0x1000, E820_RESERVED}},
         kernel_area_not_memory, 0x1800000},
        {"ACPI tables over usable RAM", {{0x100000, 0x8000000, E820_RAM}, {0x2F00000, 0x10000, E820_ACPI}},
         kernel_area_not_memory, 0x2F00000},
        {"reserved over the start", {{0x100000, 0x8000000, E820_RAM}, {0xF00000, 0x200000, E820_RESERVED}},
         kernel_area_not_memory, k},
        {"a type this system does not know", {{0x100000, 0x8000000, E820_RAM}, {0x1000000, 0x1000, 12}},
         kernel_area_not_memory, k},
        {"an empty entry inside (qboot lists one)", {{0x100000, 0x8000000, E820_RAM}, {0x1800000, 0, 2}, {0, 0, 0}},
         kernel_area_fits},
        {"reserved memory outside the area", {{0x100000, 0x8000000, E820_RAM}, {area_end, 0x1000, E820_RESERVED}},
         kernel_area_fits},
        {"an entry that wraps the address space", {{0x100000, ~uint64_t(0), E820_RAM}}, kernel_area_fits},
    };
    for (const map_case &c : cases) {
        SCOPED_TRACE(c.what);
        boot_params bp = record();
        set_map(bp, c.map);
        kernel_area_report r = examine_kernel_area(&bp, k);
        EXPECT_EQ(r.fault, c.fault);
        if (c.fault == kernel_area_not_memory)
            EXPECT_EQ(r.unusable, c.unusable);
    }
}

TEST(KernelArea, OnlyTheCountedEntriesOfTheTableAreRead)
{
    boot_params bp = record();
    set_map(bp, {{0x100000, 0x1F00000, E820_RAM}, {0x2000000, 0x2000000, E820_RAM}});
    // The second entry would complete the area, but with a count of 1 the known memory ends at
    // 0x2000000.
    bp.e820_entries = 1;
    EXPECT_EQ(examine_kernel_area(&bp, k).fault, kernel_area_not_memory);

    // More than the table holds: its 128 entries, not the bytes after it.
    boot_params full = record();
    // 128 entries of 1 MiB from 0x100000 reach 0x8100000, so the table alone covers the area.
    for (uint32_t i = 0; i < E820_MAX_ENTRIES; i++)
        full.e820_map[i] = {0x100000 + i * 0x100000ull, 0x100000, E820_RAM};
    // Placed directly behind the table as bait: if the count of 200 were followed, this reserved
    // entry at K would turn the result into a fault.
    const e820_entry past_the_table = {k, 0x1000, E820_RESERVED};
    std::memcpy(full.pad9, &past_the_table, sizeof past_the_table);
    full.e820_entries = 200;
    EXPECT_EQ(examine_kernel_area(&full, k).fault, kernel_area_fits);
}

TEST(KernelArea, BothFaultsNameTheMemory)
{
    boot_params bp = record();
    set_map(bp, {{0x100000, 0xFE0000, E820_RAM}});
    // The ramdisk ends at 0x1080000 and clashes with the area, whose memory ends at 0x10E0000.
    // Only one fault is reported, and the memory comes first.
    set_ramdisk(bp, 0x1000000, 0x80000);
    EXPECT_EQ(examine_kernel_area(&bp, k).fault, kernel_area_not_memory);
}

TEST(KernelArea, WithoutAnAreaNothingClashes)
{
    boot_params bp = record();
    // A size of 0 makes the area empty. The map ends at K and the ramdisk starts there, so either
    // check would fail for an area of even one byte.
    bp.hdr.init_size = 0;
    set_map(bp, {{0x100000, 0xF00000, E820_RAM}});
    set_ramdisk(bp, k, 0x100000);
    EXPECT_EQ(examine_kernel_area(&bp, k).fault, kernel_area_fits);
}

// e820 extension records of the setup_data list, in memory below 4 GiB as
// both heads can read it.
class KernelAreaExtension : public ::testing::Test {
protected:
    // The memory is requested at a fixed address, which the host may not grant; the assertion ends
    // the test before anything is written there.
    void SetUp() override { ASSERT_TRUE(memory.ok()); }

    // A record at `offset` in the test's memory, its address.
    uint64_t put(uint64_t offset, uint32_t type, const std::vector<e820_entry> &entries, uint64_t next = 0)
    {
        setup_data *record = reinterpret_cast<setup_data *>(memory.data() + offset);
        record->next = next;
        record->type = type;
        // The length counts the entries' bytes only, without the record's header.
        record->len = static_cast<uint32_t>(entries.size() * sizeof(e820_entry));
        std::memcpy(record->data, entries.data(), record->len);
        return memory.address() + offset;
    }

    test::low_memory memory{0x10000, test::low_memory::at_address{0x60000000}};
    // The table covers the area up to 32 MiB; the extension holds the rest.
    boot_params bp = [] {
        boot_params b = record();
        // On its own this table fails the check at 0x2000000, so a result of fits shows that the
        // list made the difference.
        set_map(b, {{0x100000, 0x1F00000, E820_RAM}});
        return b;
    }();
};

TEST_F(KernelAreaExtension, ItsEntriesCount)
{
    uint64_t extension = put(0x1000, SETUP_E820_EXT, {{0x2000000, 0x4000000, E820_RAM}});
    // The type 3 record must be passed over: its data is no memory map, but its link leads to the
    // extension.
    bp.hdr.setup_data = put(0, 3, {{0, 0, 0}}, extension);   // an option ROM first
    EXPECT_EQ(examine_kernel_area(&bp, k).fault, kernel_area_fits);

    // Replaces the extension in place while the first record still points to it. Usable memory now
    // runs from 0x2000000 to 0x2800000, where the reserved page begins.
    put(0x1000, SETUP_E820_EXT, {{0x2000000, 0x800000, E820_RAM}, {0x2800000, 0x1000, E820_RESERVED}});
    kernel_area_report r = examine_kernel_area(&bp, k);
    EXPECT_EQ(r.fault, kernel_area_not_memory);
    EXPECT_EQ(r.unusable, 0x2800000u);
}

TEST_F(KernelAreaExtension, AListThatCannotBeReadWholeProvesNothing)
{
    // The table leaves the area short from 0x2000000 on, yet the expected result is fits, because
    // a record that could not be read might list the rest. A head of 0 marks the loop row.
    struct { const char *what; uint64_t head; } cases[] = {
        {"a record above 4 GiB", gib4 + 0x1000},
        {"a record across 4 GiB", gib4 - 8},
        {"a loop", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The loop is a record at offset 0 whose link is its own address, so the walk has to end
        // by some limit of its own and not by finding a 0.
        bp.hdr.setup_data = c.head ? c.head : put(0, 3, {}, memory.address());
        EXPECT_EQ(examine_kernel_area(&bp, k).fault, kernel_area_fits);
    }
    // An extension whose entries would run past 4 GiB.
    setup_data *record = reinterpret_cast<setup_data *>(memory.data());
    record->next = 0;
    record->type = SETUP_E820_EXT;
    // 0x60000000 + 0xA0000000 is exactly 4 GiB, and the header before the data pushes the end past
    // it.
    record->len = 0xA0000000;
    bp.hdr.setup_data = memory.address();
    EXPECT_EQ(examine_kernel_area(&bp, k).fault, kernel_area_fits);
}

// --- the stop ----------------------------------------------------------------

std::string serial(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\n')
            s += '\r';
        s += c;
    }
    return s;
}

struct fresh_machine {
    fresh_machine() { test::reset_decompressor_state(); }
};

class KernelAreaStop : public ::testing::Test {
protected:
    void SetUp() override { prepare(); }
    // A record with a command line naming the UART and an 80x25 screen, blank.
    void prepare()
    {
        // Forgets the port found by an earlier row, so that each check has to find it from the
        // command line again.
        boot::early_serial_port() = 0;
        uart.transmitted.clear();
        bp = record();
        test::set_cmd_line(bp, "earlyprintk=serial,ttyS0,115200");
        test::blank_text_screen(bp);
    }
    // Joins the 25 rows without a separator, so a message that wraps is still found in one piece.
    // The longest one below has 83 characters, more than a row of 80.
    std::string screen() const
    {
        std::string text;
        for (int y = 0; y < 25; y++)
            text += test::screen_line(0xB8000, 80, y);
        return text;
    }

    // Members are constructed in the order of declaration, so the state is reset before the fake
    // UART and CRTC are set up.
    fresh_machine fresh_;
    fake::uart_8250 uart{0x3F8};
    fake::crtc crtc{0x3D4};
    boot_params bp;
};

TEST_F(KernelAreaStop, FitsReturnsAndPrintsNothing)
{
    set_map(bp, whole);
    // Starts at the first byte after the area, the closest a ramdisk can be without a clash.
    set_ramdisk(bp, area_end, 0x100000);
    EXPECT_FALSE(test::halts([&] { check_kernel_area(&bp, k); }));
    EXPECT_EQ(uart.transmitted, "");
    EXPECT_EQ(screen().find_first_not_of(' '), std::string::npos);
}

struct stop_case {
    const char *what;
    // Hides the constant of the same name inside the struct, so that a row can place the area
    // elsewhere, such as above 4 GiB.
    uint64_t k;
    std::vector<e820_entry> map;
    uint64_t image, size;
    const char *message;
};

TEST_F(KernelAreaStop, NamesTheClashOnBothConsoles)
{
    // The messages print inclusive ends: 0x10A0000 + 0x2040000 is 0x30E0000, shown as 0x30dffff.
    // The last row has no map, so only the ramdisk can stop it, and its addresses come out right
    // only if both halves are used.
    const stop_case cases[] = {
        {"ramdisk", k, whole, 0x10A0000, 0x2040000,
         "Initrd 0x10a0000-0x30dffff overlaps the kernel area 0x1000000-0x2ffffff"},
        {"memory", k, {{0x100000, 0xFE0000, E820_RAM}}, 0, 0,
         "Kernel area 0x1000000-0x2ffffff is not usable memory from 0x10e0000"},
        {"no memory at all from K", k, {{0, 0x9FC00, E820_RAM}}, 0, 0,
         "Kernel area 0x1000000-0x2ffffff is not usable memory from 0x1000000"},
        {"above 4 GiB, by the high halves", 0x1234000000, {}, 0x1234500000, 0x1000000,
         "Initrd 0x1234500000-0x12354fffff overlaps the kernel area 0x1234000000-0x1235ffffff"},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        set_map(bp, c.map);
        set_ramdisk(bp, c.image, c.size);
        EXPECT_TRUE(test::halts([&] { check_kernel_area(&bp, c.k); }));
        std::string expected = std::string("\n\n") + c.message + "\n\n -- System halted";
        // Equality, not a search: the serial line carries this text and nothing else. The screen
        // is only searched for the message.
        EXPECT_EQ(uart.transmitted, serial(expected));
        EXPECT_NE(screen().find(c.message), std::string::npos) << screen();
    }
}

TEST_F(KernelAreaStop, ReadsTheCommandLineAfterTheSentinelRepair)
{
    // A record copied from the image's first sector: its high halves are
    // garbage, and the command line is found at the low half alone.
    test::low_memory low(0x1000, test::low_memory::at_address{0x40000000});
    ASSERT_TRUE(low.ok());
    std::strcpy(reinterpret_cast<char *>(low.data()), "earlyprintk=ttyS0");
    bp.hdr.cmd_line_ptr = 0x40000000;
    // Joined with the low half this would give 0x300040000000, where no command line was put; only
    // dropping it leads to the text at 0x40000000.
    bp.ext_cmd_line_ptr = 0x3000;
    bp.sentinel = 0xFF;
    set_map(bp, {{0x100000, 0xF00000, E820_RAM}});
    EXPECT_TRUE(test::halts([&] { check_kernel_area(&bp, k); }));
    // The check repairs the caller's record itself, so the sentinel reads 0 afterwards.
    EXPECT_EQ(bp.sentinel, 0);
    // Output on the UART is the proof that the command line was found, since that is what names
    // the port. The map ends at 0x1000000, so K is the first unusable address.
    EXPECT_NE(uart.transmitted.find("is not usable memory from 0x1000000"), std::string::npos);
}

} // namespace
