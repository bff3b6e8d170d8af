// The stub's top-level steps: the record built on the application road, and
// the main sequence (graphics, option ROMs, the move, exit, descriptor table).
#include <sys/mman.h>

#include <cstring>

#include "decompressor/kernel_address.h"
#include "efi-stub/efi_main.h"
#include "efi_test.h"
#include "fake_machine.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;

// Drives the stub's two entry steps against fake firmware whose memory is ordinary host memory,
// then inspects the boot record, the memory map, the console and the log of firmware calls. One
// fixture builds a record from a made-up image header; the other starts from a finished record and
// runs the main sequence in both firmware layouts. Failures are arranged by scripting the status
// of successive service calls or by spoiling an input, and both steps report failure by returning
// 0. The firmware state is shared and global, so tables call SetUp again for each row.
constexpr uint64_t region = efi_test::free_base;
constexpr uint64_t region_pages = 0x2000; // 32 MiB of conventional memory

// Firmware addresses are host addresses here, so a cast is all it takes to look at a block the
// stub allocated.
boot_params *record_at(uint64_t address) { return reinterpret_cast<boot_params *>(address); }

// A failed step leaves the entry to halt with the boot services running: the
// watchdog a boot manager armed must be off by then, the stub's last call.
// Without the system table's signature nothing is called at all.
void expect_watchdog_off_before_the_halt(const char *name, bool no_table)
{
    std::vector<fake::efi_call_record> calls = fake::efi_calls("SetWatchdogTimer");
    // The caller passes true for the spoiled signature, where even this call would go through a
    // table that was refused.
    if (no_table) {
        EXPECT_TRUE(calls.empty()) << name;
        return;
    }
    // Fatal, because the loop below reads the first record.
    ASSERT_EQ(calls.size(), 1u) << name;
    // A timeout of 0 is how UEFI switches the watchdog off; the other arguments must be 0 as well.
    for (uint64_t word : calls[0].args)
        EXPECT_EQ(word, 0u) << name;
    EXPECT_EQ(efi().calls.back().service, "SetWatchdogTimer") << name;
    EXPECT_EQ(efi().watchdog_seconds, 0u) << name;
}

// --- efi_build_boot_params (64-bit firmware only starts applications) -------

class BuildBootParams : public testing::Test {
public:
    // Stands for the loaded file. The stub gets its address as ImageBase and reads the header from
    // it.
    uint8_t image[0x1000] = {};
    std::u16string options = u"\\ovren.efi quiet";

    void SetUp() override
    {
        fake::efi_reset(true);
        fake::efi_add_region(EfiConventionalMemory, region, region_pages);
        // The factor 7 is odd, so the bytes do not repeat within 256 offsets and a copy that is
        // shifted by a few bytes is noticed. The header fields are set afterwards, or the pattern
        // would overwrite them.
        for (int i = 0x200; i < 0x400; i++)
            image[i] = static_cast<uint8_t>(i * 7 + 3);
        header().initrd_addr_max = 0x7FFFFFFF;
        // Bit 1 is set, which permits the retry above initrd_addr_max; one failure row clears it.
        header().xloadflags = 0x1F;
        header().cmd_line_ptr = 0x12345678; // what the file holds there is replaced
        // Set again although the member has an initialiser, because the failure table calls SetUp
        // repeatedly on one object after rows have changed the options.
        options = u"\\ovren.efi quiet";
    }
    // A view into the image bytes, so assignments through it change the file the stub will read.
    setup_header &header() { return reinterpret_cast<boot_params *>(image)->hdr; }
    void set_options(const std::u16string &text) { options = text; }
    // Registers a loaded image with the current options and starts the stub; set options and
    // header fields before calling it.
    uint64_t build()
    {
        // The size is in bytes and leaves out the terminator: the 16 characters of the default
        // options count as 32.
        uint64_t loaded_image = fake::efi_add_loaded_image(
            fake::efi_add_volume(), fake::efi_put_utf16(options),
            static_cast<uint32_t>(options.size() * 2));
        fake::efi_put_member(loaded_image, efi_loaded_image_members::ImageBase,
                             reinterpret_cast<uint64_t>(image));
        return efi_build_boot_params(&efi_services_64);
    }
};

TEST_F(BuildBootParams, TheImagesHeaderSectorAndTheStubsFields)
{
    uint64_t block = build();
    ASSERT_NE(block, 0u);
    // The block comes from the page allocator, so it starts on a 4 KiB page.
    EXPECT_EQ(block % 4096, 0u);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(block);
    const boot_params &bp = *record_at(block);
    // The value 1 sits in the low byte at 0x1F2, so the loop below exempts that byte and still
    // expects 0 at 0x1F3.
    EXPECT_EQ(bp.hdr.root_flags, 1);
    EXPECT_EQ(bp.hdr.vid_mode, 0xFFFF);
    EXPECT_EQ(bp.hdr.boot_flag, 0xAA55);
    // Before 0x200 only those three are set.
    for (uint64_t i = 0; i < 0x200; i++)
        if (i != 0x1F2 && i != 0x1FA && i != 0x1FB && i != 0x1FE && i != 0x1FF)
            ASSERT_EQ(bytes[i], 0) << "offset " << i;
    // From 0x200 the image's bytes, but for what the stub writes.
    const uint64_t written[][2] = {{0x210, 1}, {0x218, 8}, {0x228, 4}};
    for (uint64_t i = 0x200; i < 0x400; i++) {
        bool stub_field = false;
        // Each pair is a start and a length: {0x218, 8} exempts 0x218 to 0x21F, the ramdisk's
        // address and size.
        for (const auto &w : written)
            stub_field = stub_field || (i >= w[0] && i < w[0] + w[1]);
        if (!stub_field)
            ASSERT_EQ(bytes[i], image[i]) << "offset " << i;
    }
    for (uint64_t i = 0x400; i < efi_boot_params_block_size; i++)
        ASSERT_EQ(bytes[i], 0) << "offset " << i;
    EXPECT_EQ(bp.hdr.type_of_loader, 0x21);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The options went in as UTF-16 and come out as plain characters.
    uint64_t line = bp.hdr.cmd_line_ptr | (uint64_t(bp.ext_cmd_line_ptr) << 32);
    EXPECT_STREQ(reinterpret_cast<const char *>(line), "\\ovren.efi quiet");
    // No "initrd=": no ramdisk.
    EXPECT_EQ(bp.hdr.ramdisk_image | bp.hdr.ramdisk_size | bp.ext_ramdisk_image |
                  bp.ext_ramdisk_size,
              0u);
    // A successful build prints nothing.
    EXPECT_EQ(fake::efi_console_text(), "");
}

TEST_F(BuildBootParams, TheInitrdFilesGoIntoTheRecord)
{
    // Different sizes and fill bytes, so the joint between the files can be checked.
    efi().files[u"a.img"].data.assign(5000, 0xA1);
    efi().files[u"b.img"].data.assign(3000, 0xB2);
    set_options(u"x initrd=a.img initrd=b.img");
    uint64_t block = build();
    ASSERT_NE(block, 0u);
    const boot_params &bp = *record_at(block);
    ASSERT_NE(bp.hdr.ramdisk_image, 0u);
    EXPECT_EQ(bp.hdr.ramdisk_size, 8000u);
    // Uses the low half of the address alone, so the test depends on the files landing below 4
    // GiB.
    const uint8_t *files = reinterpret_cast<const uint8_t *>(uint64_t(bp.hdr.ramdisk_image));
    // Byte 4999 is the last of the first file and byte 5000 the first of the second: the files
    // follow each other without padding, in command-line order.
    EXPECT_EQ(files[4999], 0xA1);
    EXPECT_EQ(files[5000], 0xB2);
    // The fake firmware's memory lies above initrd_addr_max: the files go
    // there on the retry.
    EXPECT_EQ(fake::efi_console_text(), "EFI stub: ERROR: Failed to alloc highmem for files\r\n"
                                        "Trying to load files to higher address\r\n");
}

TEST_F(BuildBootParams, Failures)
{
    const struct {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture; what they change is the fixture
        // passed in or the global firmware.
        void (*arrange)(BuildBootParams &);
        // Text that must appear somewhere in the output. An empty string matches whatever was
        // printed, and null demands that no retry was announced.
        const char *console;
        int pages_freed; // FreePages calls: the command line, then the block
    } rows[] = {
        {"signature", [](BuildBootParams &) { fake::efi_put_member(efi().system_table, {0, 0}, 0); },
         "", 0},
        {"loaded image", [](BuildBootParams &) { efi().script["HandleProtocol"] = {EFI_UNSUPPORTED}; },
         "Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n", 0},
        {"block", [](BuildBootParams &) { efi().script["AllocatePages"] = {EFI_OUT_OF_RESOURCES}; },
         "Failed to alloc lowmem for boot params\r\n", 0},
        {"command line",
         [](BuildBootParams &) {
             // One status per call in order: the block is allocated, the command line is refused,
             // and the block alone has to be freed.
             efi().script["AllocatePages"] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
         },
         "", 1},
        {"files, retried without the limit",
         [](BuildBootParams &t) { t.set_options(u"initrd=\\missing.img"); },
         "Trying to load files to higher address\r\n", 2},
        {"files, no retry when the kernel must stay low",
         [](BuildBootParams &t) {
             // 0x1F with bit 1 cleared, so the retry at a higher address is not permitted.
             t.header().xloadflags = 0x1D;
             t.set_options(u"initrd=\\missing.img");
         },
         nullptr, 2},
    };
    for (const auto &row : rows) {
        // Clears the script, the call log and the console, so the counts below belong to this row
        // alone.
        SetUp();
        row.arrange(*this);
        EXPECT_EQ(build(), 0u) << row.name;
        std::string console = fake::efi_console_text();
        if (row.console)
            EXPECT_NE(console.find(row.console), std::string::npos) << row.name << ": " << console;
        else
            EXPECT_EQ(console.find("Trying"), std::string::npos) << row.name;
        EXPECT_EQ(static_cast<int>(fake::efi_calls("FreePages").size()), row.pages_freed)
            << row.name;
        expect_watchdog_off_before_the_halt(row.name, std::string(row.name) == "signature");
    }
    // A wrong signature is refused before any call.
    SetUp();
    fake::efi_put_member(efi().system_table, {0, 0}, 0);
    // Emptied after the setup, so whatever is in the log afterwards was called by the stub.
    efi().calls.clear();
    EXPECT_EQ(build(), 0u);
    EXPECT_TRUE(efi().calls.empty());
}

// --- efi_main ---------------------------------------------------------------

class Main : public BothLayouts {
protected:
    // Exactly behind the first free region: 0x200 pages are 2 MiB.
    static constexpr uint64_t image_at = region + 0x200000;
    static constexpr uint64_t preferred = region + 0x1000000;
    static constexpr uint32_t image_bytes = 0x3000;
    boot_params *bp = nullptr;

    // The base class has to go first: it resets the firmware, and with it the map and memory the
    // lines below fill in.
    void SetUp() override
    {
        BothLayouts::SetUp();
        // Resets the fake processor too, so the interrupt flag and the loaded table start fresh in
        // each row.
        fake::reset_machine();
        efi().decompressor_loaded_bytes = image_bytes;
        fake::efi_add_region(EfiConventionalMemory, region, 0x200);
        // 0x100 pages are 1 MiB, the same as init_size below.
        fake::efi_add_region(EfiLoaderCode, image_at, 0x100);
        // 4 MiB of free memory at the preferred address, enough for the move to succeed there.
        fake::efi_add_region(EfiConventionalMemory, preferred, 0x400);
        bp = record_at(fake::efi_alloc(sizeof(boot_params)));
        bp->hdr.code32_start = static_cast<uint32_t>(image_at);
        bp->hdr.pref_address = preferred;
        bp->hdr.init_size = 0x100000;
        bp->hdr.kernel_alignment = 0x200000;
        for (uint32_t i = 0; i < image_bytes; i++)
            reinterpret_cast<uint8_t *>(image_at)[i] = static_cast<uint8_t>(i * 5 + 1);
        // The full address the image runs from; code32_start keeps 32 bits of it.
        efi_image_run_address = image_at;
    }
    efi_service_table *table() { return is_64bit() ? &efi_services_64 : &efi_services_32; }
};

TEST_P(Main, MovesTheImageLeavesTheBootServicesAndLoadsItsTable)
{
    // Success returns the record that was passed in.
    ASSERT_EQ(efi_main(table(), bp), reinterpret_cast<uint64_t>(bp));
    EXPECT_TRUE(efi().boot_services_exited);
    // Boot services are gone after the exit, so the descriptor table has to be allocated before
    // it.
    EXPECT_EQ(efi().calls_after_exit, 0);
    // ExitBootServices turns the watchdog off; the stub leaves it alone.
    EXPECT_TRUE(fake::efi_calls("SetWatchdogTimer").empty());
    // The two fields change roles in a move: code32_start names the new place and pref_address the
    // old one.
    EXPECT_EQ(bp->hdr.code32_start, preferred);
    EXPECT_EQ(bp->hdr.pref_address, image_at);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(preferred), reinterpret_cast<void *>(image_at),
                          image_bytes),
              0);
    EXPECT_GT(bp->e820_entries, 0);

    EXPECT_TRUE(fake::interrupts_disabled());
    ASSERT_NE(fake::loaded_gdt(), 0u);
    // Packed because the processor's descriptor is ten bytes with the base at offset 2; normal
    // alignment would move the base to offset 8.
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } descriptor;
    std::memcpy(&descriptor, reinterpret_cast<void *>(fake::loaded_gdt()), sizeof(descriptor));
    EXPECT_EQ(descriptor.limit, 0x800);
    const uint64_t *gdt = reinterpret_cast<const uint64_t *>(descriptor.base);
    // 0x100 entries of 8 bytes are 0x800 bytes. Index times 8 is the selector: 0x10 is flat code,
    // 0x18 flat data, 0x20 a task state segment. The remaining entries must be 0, so the table has
    // to be cleared before it is filled.
    for (int i = 0; i < 0x100; i++) {
        uint64_t expected = i == 2 ? 0x00CF9A000000FFFFull
                            : i == 3 ? 0x00CF92000000FFFFull
                            : i == 4 ? 0x0080890000000000ull
                                     : 0;
        EXPECT_EQ(gdt[i], expected) << "selector " << i * 8;
    }
    EXPECT_EQ(fake::efi_console_text(), "");
}

TEST_P(Main, AnImageAtItsPreferredAddressStays)
{
    bp->hdr.pref_address = image_at;
    ASSERT_NE(efi_main(table(), bp), 0u);
    EXPECT_EQ(bp->hdr.code32_start, image_at);
    EXPECT_EQ(bp->hdr.pref_address, image_at);
    // Staying must also mean not asking the firmware for the memory the image already occupies.
    for (uint64_t wanted : efi().page_requests)
        EXPECT_NE(wanted, image_at);
}

// Above 4 GiB code32_start holds only the low half of the image's place: the
// move starts from the run address and keeps it whole in pref_address.
TEST_P(Main, AnImageAbove4GiBMovesFromItsRunAddress)
{
    // The low 32 bits are 0, so code32_start says nothing about where the image is.
    constexpr uint64_t high = 0x7F0000000000;
    // The no-replace flag keeps an existing host mapping from being overwritten. A kernel that
    // does not know the flag may return another address, hence the comparison with the wanted one.
    void *mapped = mmap(reinterpret_cast<void *>(high), 0x10000, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(mapped, reinterpret_cast<void *>(high));
    std::memset(mapped, 0x5A, image_bytes);
    efi_image_run_address = high;
    bp->hdr.code32_start = static_cast<uint32_t>(high);
    ASSERT_NE(efi_main(table(), bp), 0u);
    EXPECT_EQ(bp->hdr.code32_start, preferred);
    EXPECT_EQ(bp->hdr.pref_address, high);
    // The last byte of the image, to show that the copy is complete.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(preferred)[image_bytes - 1], 0x5A);
    // The test runs once per layout, and the second run needs the same address free again.
    munmap(mapped, 0x10000);
}

// One rule for the claim and for where the decompressor works: the image
// runs from a place that is its own K (kernel_address.h), and the stub holds
// K..K+init_size there, whatever alignment, load address and preferred
// address the loader left.
TEST_P(Main, ClaimsWhereTheHeadsWillWork)
{
    constexpr uint64_t B = region + 0x1000000; // a multiple of 32 MiB
    // 1.5 MiB, so an end address is generally not aligned even when the start is.
    constexpr uint32_t init_size = 0x180000;   // no multiple of 2 MiB
    const struct {
        const char *name;
        uint32_t alignment;
        // Where the image is loaded, where it prefers to be and where it must end up. In the row
        // loaded at B + 1 MiB, rounding up gives B + 2 MiB, but the image covers memory up to B +
        // 2.5 MiB, so the next free multiple is B + 4 MiB.
        uint64_t load, pref, placed;
    } rows[] = {
        {"pref_address its own K", 0x200000, B + 0x1800000, B + 0x400000, B + 0x400000},
        {"alignment 0x1000: pref_address rounded up as the heads do", 0x1000, B + 0x1800000,
         B + 0x500000, B + 0x600000},
        {"alignment 0x300000 counts as 2 MiB", 0x300000, B + 0x1800000, B + 0x500000,
         B + 0x600000},
        {"alignment 4 MiB", 0x400000, B + 0x1800000, B + 0x100000, B + 0x400000},
        {"loaded at a pref_address the heads round up: moved to a place of its own", 0x1000,
         B + 0x100000, B + 0x100000, B + 0x400000},
        {"loaded at a pref_address that is its own K: stays", 0x200000, B + 0x1800000,
         B + 0x1800000, B + 0x1800000},
        {"pref_address taken: the first free place aligned as the heads align", 0x1000,
         B + 0x1800000, B + 0x800000, B + 0x200000},
        {"pref_address rounds past 2^64: the fallback alone", 0x200000, B + 0x1800000,
         0xFFFFFFFFFFFFF000ull, B + 0x200000},
    };
    for (const auto &row : rows) {
        SetUp();
        // Low memory for the stub's own blocks, then free memory with a
        // busy block, the loader's image carved out of it.
        struct piece {
            uint32_t type;
            uint64_t start, end;
        };
        // Free memory starts at B + 0x1000 instead of B, so the first aligned place in it is B + 2
        // MiB. The busy block covers B + 8 MiB to B + 10 MiB.
        const piece layout[] = {{EfiConventionalMemory, region, region + 0x200000},
                                {EfiConventionalMemory, B + 0x1000, B + 0x800000},
                                {EfiBootServicesData, B + 0x800000, B + 0xA00000},
                                {EfiConventionalMemory, B + 0xA00000, B + 0x3000000}};
        uint64_t image_end = row.load + init_size;
        // Replaces the map made by SetUp; the record and the other settings stay.
        efi().map.clear();
        for (const piece &p : layout) {
            // Pieces that are not free memory or do not touch the image go in whole. The ends are
            // exclusive, so a piece that merely borders on the image is not split.
            if (p.type != EfiConventionalMemory || image_end <= p.start || row.load >= p.end) {
                fake::efi_add_region(p.type, p.start, (p.end - p.start) / 4096);
                continue;
            }
            // Splits a free piece around the image. For a load at B + 0x100000 the second piece
            // becomes B + 0x1000 to B + 0x100000, then the image, then B + 0x280000 to B +
            // 0x800000. The image must lie within one free piece, as it does in each row.
            if (row.load > p.start)
                fake::efi_add_region(p.type, p.start, (row.load - p.start) / 4096);
            fake::efi_add_region(EfiLoaderCode, row.load, init_size / 4096);
            if (image_end < p.end)
                fake::efi_add_region(p.type, image_end, (p.end - image_end) / 4096);
        }
        for (uint32_t i = 0; i < image_bytes; i++)
            reinterpret_cast<uint8_t *>(row.load)[i] = static_cast<uint8_t>(i * 3 + 7);
        bp->hdr.kernel_alignment = row.alignment;
        bp->hdr.init_size = init_size;
        bp->hdr.code32_start = static_cast<uint32_t>(row.load);
        bp->hdr.pref_address = row.pref;
        efi_image_run_address = row.load;

        ASSERT_NE(efi_main(table(), bp), 0u) << row.name;
        uint64_t placed = bp->hdr.code32_start;
        EXPECT_EQ(placed, row.placed) << row.name;
        // Applying the heads' own rounding to the chosen place must change nothing; otherwise the
        // kernel would be unpacked outside the memory the stub claimed.
        uint64_t k = boot::kernel_output_address(placed, row.alignment);
        EXPECT_EQ(k, placed) << row.name;
        // Who holds K..K+init_size: the stub's claim at K, or the loader's
        // when the image stayed.
        uint32_t holder = placed == row.load ? EfiLoaderCode : EfiLoaderData;
        bool held = false;
        // The region must start exactly at K and have the expected type; it may be larger than
        // init_size.
        for (const efi_memory_descriptor &d : efi().map)
            held = held || (d.Type == holder && d.PhysicalStart == k &&
                            d.NumberOfPages * 4096 >= init_size);
        EXPECT_TRUE(held) << row.name;
        if (placed != row.load) {
            EXPECT_EQ(bp->hdr.pref_address, row.load) << row.name;
            EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(placed),
                                  reinterpret_cast<void *>(row.load), image_bytes),
                      0)
                << row.name;
        }
        // Rounding 0xFFFFFFFFFFFFF000 up to 2 MiB wraps to 0. A request for address 0 would mean
        // that the wrapped value was used as a place.
        for (uint64_t wanted : efi().page_requests)
            EXPECT_NE(wanted, 0u) << row.name;
    }
}

TEST_P(Main, Failures)
{
    const struct {
        const char *name;
        void (*arrange)(boot_params *);
        // The exact end of the output, innermost message first; an empty string matches any
        // output.
        const char *console;
    } rows[] = {
        {"signature", [](boot_params *) { fake::efi_put_member(efi().system_table, {0, 0}, 0); }, ""},
        {"pseudo-descriptor",
         [](boot_params *) { efi().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES}; },
         "Failed to alloc mem for gdt structure\r\nefi_main() failed!\r\n"},
        {"descriptor table",
         // Refused in both conventional regions.
         [](boot_params *) {
             // The map has two conventional regions and each is tried, so one refusal would not be
             // enough.
             efi().script["AllocatePages"] = {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES};
         },
         "Failed to alloc mem for gdt\r\nefi_main() failed!\r\n"},
        {"move",
         [](boot_params *b) { b->hdr.init_size = 0x10000000; },
         "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n"
         "efi_relocate_kernel() failed!\r\nefi_main() failed!\r\n"},
        {"exit",
         // Refused again after the retry with a fresh map.
         [](boot_params *) {
             // The first refusal is answered with a fresh map and a second attempt; two are needed
             // to make the step fail.
             efi().script["ExitBootServices"] = {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR};
         },
         "exit_boot() failed!\r\nefi_main() failed!\r\n"},
    };
    for (const auto &row : rows) {
        SetUp();
        row.arrange(bp);
        EXPECT_EQ(efi_main(table(), bp), 0u) << row.name;
        std::string console = fake::efi_console_text();
        // The length is compared first, because the subtraction would wrap if the console held
        // less than the expected text.
        EXPECT_TRUE(console.size() >= std::strlen(row.console) &&
                    console.compare(console.size() - std::strlen(row.console), std::string::npos,
                                    row.console) == 0)
            << row.name << ": " << console;
        // A failed run must leave the processor as it was: interrupts on and no descriptor table
        // loaded.
        EXPECT_FALSE(fake::interrupts_disabled()) << row.name;
        EXPECT_EQ(fake::loaded_gdt(), 0u) << row.name;
        expect_watchdog_off_before_the_halt(row.name, std::string(row.name) == "signature");
    }
}

// Gives the parameterised tests above their two layouts; without it gtest has no parameters to run
// them with.
EFI_BOTH_LAYOUTS(Main);

} // namespace
