// exit_boot: efi_info, the ExitBootServices retry, and the e820 conversion
// with its extension record.
#include <cstring>

#include "efi-stub/efi_exit_boot.h"
#include "efi-stub/efi_memory.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;
using fake::efi_add_region;
using fake::efi_calls;

// One row of input for the fake firmware's memory map. Lengths are in 4 KiB pages, so 16 pages
// cover 0x10000 bytes.
struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

// A plain copy of one e820 entry, with its size in bytes. The defaulted comparison lets a whole
// table be checked with a single EXPECT_EQ on vectors.
struct entry {
    uint64_t addr, size;
    uint32_t type;
    bool operator==(const entry &) const = default;
};

class ExitBoot : public BothLayouts {
protected:
    // Starts from a zeroed bp on every call, so nothing from an earlier table row can satisfy a
    // check. The chain has to be stored after the memset, which would otherwise wipe it.
    efi_exit_result run()
    {
        std::memset(&bp, 0, sizeof(bp));
        bp.hdr.setup_data = chain;
        return exit_boot(&bp, efi().image_handle, efi().system_table, is_64bit());
    }
    std::vector<entry> e820()
    {
        std::vector<entry> result;
        // Bounded by e820_entries, so this lists only the table inside bp. Entries that went to
        // the extension record have to be read through extension().
        for (unsigned i = 0; i < bp.e820_entries; i++)
            result.push_back({bp.e820_map[i].addr, bp.e820_map[i].size, bp.e820_map[i].type});
        return result;
    }
    // The extension record at the end of the chain, or null.
    const setup_data *extension()
    {
        // Follows next until it is 0 and returns the first record of type 1. Records of other
        // types, such as the loader's 0x1234, are stepped over. The position on the chain is not
        // checked here; tests that care compare the next fields themselves.
        for (uint64_t p = bp.hdr.setup_data; p; p = reinterpret_cast<setup_data *>(p)->next)
            if (reinterpret_cast<setup_data *>(p)->type == 1)
                return reinterpret_cast<setup_data *>(p);
        return nullptr;
    }
    // n contiguous 1-page descriptors alternating usable and reserved.
    void alternating(int n)
    {
        // The regions touch each other, so only the change of type keeps neighbours apart: n
        // descriptors must give exactly n e820 entries. Even indexes are usable and odd ones
        // reserved, which the boundary checks below rely on.
        for (int i = 0; i < n; i++)
            efi_add_region(i % 2 ? EfiReservedMemoryType : EfiConventionalMemory, 0x100000 + i * 0x1000ull, 1);
    }
    boot_params bp;
    // The setup_data list that the loader would hand over; 0 means an empty one. A test has to set
    // it before run(), which copies it into the header.
    uint64_t chain = 0;
};

// Each row gives a firmware map and the table it must turn into. Entries merge when they touch and
// have the same type. In the gap row the first region ends at 0x110000 and the next starts at
// 0x111000, so both stay. In the type 15 row the skipped region lies between two usable pages in
// the list, yet 0x101000 still meets the end of the entry before it, which gives one entry of
// 0x2000 bytes.
TEST_P(ExitBoot, Conversion)
{
    constexpr uint32_t C = EfiConventionalMemory;
    const struct {
        const char *name;
        // Distance in bytes between descriptors as the firmware reports it. Rows use both 40 and
        // 48, so code that steps by the size of its own descriptor struct would misread the
        // 48-byte maps.
        uint32_t stride;
        std::vector<region> map;
        std::vector<entry> e820;
    } rows[] = {
        {"usable types merge",
         40,
         {{C, 0x100000, 16}, {EfiBootServicesData, 0x110000, 16}, {EfiLoaderCode, 0x120000, 16}},
         {{0x100000, 0x30000, 1}}},
        {"reserved types merge",
         48,
         {{EfiRuntimeServicesCode, 0xF0000, 16}, {EfiMemoryMappedIO, 0x100000, 16}},
         {{0xF0000, 0x20000, 2}}},
        {"a gap does not merge",
         48,
         {{C, 0x100000, 16}, {C, 0x111000, 16}},
         {{0x100000, 0x10000, 1}, {0x111000, 0x10000, 1}}},
        {"only the last entry merges",
         48,
         {{C, 0x100000, 1}, {EfiACPIReclaimMemory, 0x101000, 1}, {C, 0x102000, 1}},
         {{0x100000, 0x1000, 1}, {0x101000, 0x1000, 3}, {0x102000, 0x1000, 1}}},
        {"type table",
         48,
         {{EfiUnusableMemory, 0x1000, 1}, {EfiACPIMemoryNVS, 0x3000, 1}, {EfiPersistentMemory, 0x5000, 1},
          {EfiPalCode, 0x7000, 1}, {EfiRuntimeServicesData, 0x9000, 1}, {EfiMemoryMappedIOPortSpace, 0xB000, 1},
          {EfiLoaderData, 0xD000, 1}},
         {{0x1000, 0x1000, 5}, {0x3000, 0x1000, 4}, {0x5000, 0x1000, 7}, {0x7000, 0x1000, 2},
          {0x9000, 0x1000, 2}, {0xB000, 0x1000, 2}, {0xD000, 0x1000, 1}}},
        {"type 15 leaves no entry and does not break a merge",
         40,
         {{C, 0x100000, 1}, {15, 0x200000, 1}, {C, 0x101000, 1}},
         {{0x100000, 0x2000, 1}}},
    };
    for (const auto &row : rows) {
        // The fixture resets the firmware only once per test, so each row does it again; otherwise
        // the regions of earlier rows would still be in the map.
        fake::efi_reset(is_64bit());
        efi().descriptor_size = row.stride;
        for (const region &r : row.map)
            efi_add_region(r.type, r.start, r.pages);
        ASSERT_EQ(run(), efi_exit_result::done) << row.name;
        EXPECT_EQ(e820(), row.e820) << row.name;
        EXPECT_EQ(bp.efi_info.efi_memdesc_size, row.stride) << row.name;
        // The map size is in bytes and counts the firmware's stride: three descriptors 40 bytes
        // apart give 120.
        EXPECT_EQ(bp.efi_info.efi_memmap_size, row.map.size() * row.stride) << row.name;
        // The same value is expected for every row, so it does not depend on the memory map.
        EXPECT_EQ(bp.alt_mem_k, 0x8000u) << row.name;
        // These maps have far fewer than 128 entries, so no extension may be linked.
        EXPECT_EQ(bp.hdr.setup_data, 0u) << row.name;
        // Boot services are gone once ExitBootServices succeeds, so the conversion has to manage
        // with memory obtained before it.
        EXPECT_EQ(efi().calls_after_exit, 0) << row.name;
    }
}

TEST_P(ExitBoot, EfiInfo)
{
    efi_add_region(EfiConventionalMemory, 0x100000, 16);
    efi().descriptor_version = 1;
    ASSERT_EQ(run(), efi_exit_result::done);
    const efi_info &e = bp.efi_info;
    // The signature is four characters kept in an integer field with no terminator, hence the
    // comparison of exactly 4 bytes.
    EXPECT_EQ(std::memcmp(&e.efi_loader_signature, is_64bit() ? "EL64" : "EL32", 4), 0);
    // Addresses are split into two 32-bit halves. The high half is widened before the shift,
    // because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(e.efi_systab | (uint64_t(e.efi_systab_hi) << 32), efi().system_table);
    uint64_t map = e.efi_memmap | (uint64_t(e.efi_memmap_hi) << 32);
    // The final map stays allocated for the kernel.
    EXPECT_EQ(efi().pool.count(map), 1u);
    EXPECT_EQ(e.efi_memdesc_version, 1u);
    EXPECT_TRUE(efi().boot_services_exited);
}

// The table in bp holds 128 entries, so 200 descriptors that cannot merge leave 72 for the
// extension. At 20 bytes an entry that is 1440 bytes of data, after a 16-byte record header.
TEST_P(ExitBoot, TwoHundredAlternatingDescriptors)
{
    // A loader's record already on the chain: the extension goes after it.
    setup_data *loader = reinterpret_cast<setup_data *>(fake::efi_alloc(sizeof(setup_data)));
    loader->type = 0x1234;
    chain = reinterpret_cast<uint64_t>(loader);
    alternating(200);
    ASSERT_EQ(run(), efi_exit_result::done);
    EXPECT_EQ(bp.e820_entries, 128);
    ASSERT_NE(extension(), nullptr);
    EXPECT_EQ(loader->next, reinterpret_cast<uint64_t>(extension()));
    EXPECT_EQ(extension()->next, 0u);
    EXPECT_EQ(extension()->len, 1440u);
    // The allocation is exactly header plus entries, 1456 bytes, with no slack.
    EXPECT_EQ(efi().pool.at(reinterpret_cast<uint64_t>(extension())), 16u + 20 * 72);
    const e820_entry *more = reinterpret_cast<const e820_entry *>(extension()->data);
    // Checks both sides of the split: index 127 is the last in bp and index 128 the first in the
    // extension, with none lost or repeated. Index 128 is even and so usable (1); index 199 is odd
    // and so reserved (2).
    EXPECT_EQ(bp.e820_map[127].addr, 0x100000u + 127 * 0x1000);
    EXPECT_EQ(more[0].addr, 0x100000u + 128 * 0x1000);
    EXPECT_EQ(more[0].type, 1u);
    EXPECT_EQ(more[71].addr, 0x100000u + 199 * 0x1000);
    EXPECT_EQ(more[71].type, 2u);
}

// The extension is sized from the number of descriptors, before it is known how many will merge.
// Here 200 descriptors call for one, but they collapse into a single entry of 0xC8000 bytes, so an
// empty record must not reach the chain.
TEST_P(ExitBoot, ManyDescriptorsThatMergeLeaveTheExtensionUnlinked)
{
    for (int i = 0; i < 200; i++)
        efi_add_region(EfiConventionalMemory, 0x100000 + i * 0x1000ull, 1);
    ASSERT_EQ(run(), efi_exit_result::done);
    EXPECT_EQ(e820(), (std::vector<entry>{{0x100000, 200 * 0x1000, 1}}));
    EXPECT_EQ(bp.hdr.setup_data, 0u);
    // The extension was allocated (map buffers aside) and stays so.
    EXPECT_EQ(efi().pool.size(), 2u);
}

// A full table must still let its last entry grow. Index 127 is a reserved page at 0x17F000, and
// the ten reserved pages from 0x180000 on join it, giving 11 pages. Testing for a full table
// before trying to merge would send them to the extension instead.
TEST_P(ExitBoot, MergingAcrossThe128EntryBoundary)
{
    alternating(128);
    // Contiguous with entry 128 (the last one, reserved) and of its type.
    for (int i = 0; i < 10; i++)
        efi_add_region(EfiReservedMemoryType, 0x100000 + (128 + i) * 0x1000ull, 1);
    ASSERT_EQ(run(), efi_exit_result::done);
    EXPECT_EQ(bp.e820_entries, 128);
    EXPECT_EQ(bp.e820_map[127].size, 11 * 0x1000u);
    EXPECT_EQ(bp.hdr.setup_data, 0u);
}

// Allocating memory can itself lengthen the memory map, so an extension sized from one reading may
// be too small for the next. The stub has to notice this, free the small one and allocate again.
TEST_P(ExitBoot, ExtensionGrowsWithTheMap)
{
    alternating(150);
    // Each allocation of the extension adds two descriptors to the map.
    efi().on_allocate_pool = [](uint64_t size) {
        // The threshold is the size of the first extension: 150 descriptors are 22 over the table,
        // so 16 + 20 * 22 = 456 bytes. Any pool request at least that large triggers the hook,
        // whatever it is for. The limit of 160 descriptors ends the growth, so that the stub's
        // retries can finish.
        if (size >= 16 + 20 * 22 && efi().map.size() < 160) {
            // The last region is one page long, so the new ones follow it without a gap. Choosing
            // the type by the parity of the map's size continues the alternation, so each added
            // descriptor needs an entry of its own.
            uint64_t next = efi().map.back().PhysicalStart + 0x1000;
            for (int i = 0; i < 2; i++, next += 0x1000)
                efi_add_region(efi().map.size() % 2 ? EfiReservedMemoryType : EfiConventionalMemory, next, 1);
        }
    };
    ASSERT_EQ(run(), efi_exit_result::done);
    // Read after the run because the hook has changed the map by then; the expected sizes below
    // follow from this final count.
    size_t n = efi().map.size();
    ASSERT_GT(n, 150u);
    EXPECT_EQ(bp.e820_entries, 128);
    ASSERT_NE(extension(), nullptr);
    EXPECT_EQ(extension()->len, 20 * (n - 128));
    // The first, smaller extension went back: only the final map and the
    // last extension remain.
    EXPECT_EQ(efi().pool.size(), 2u);
    EXPECT_EQ(efi().pool.at(reinterpret_cast<uint64_t>(extension())), 16 + 20 * (n - 128));
}

TEST_P(ExitBoot, StaleMapKeyIsRetriedOnce)
{
    efi_add_region(EfiConventionalMemory, 0x100000, 16);
    // The first ExitBootServices refuses and the map changes.
    efi().script["ExitBootServices"] = {EFI_INVALID_PARAMETER};
    // Saved before the run, since the refused call changes the firmware's key.
    uint64_t first_key = efi().map_key;
    ASSERT_EQ(run(), efi_exit_result::done);
    auto exits = efi_calls("ExitBootServices");
    ASSERT_EQ(exits.size(), 2u);
    // Argument 1 is the map key. The retry must carry the key of the newly read map, because
    // firmware refuses a stale one.
    EXPECT_EQ(exits[0].args[1], first_key);
    EXPECT_EQ(exits[1].args[1], efi().map_key);
    EXPECT_NE(exits[1].args[1], first_key);
    // One read for each attempt, so a refused exit is followed by a fresh map.
    EXPECT_EQ(efi_calls("GetMemoryMap").size(), 2u);
    // efi_info names the second map; the first went back.
    uint64_t map = bp.efi_info.efi_memmap | (uint64_t(bp.efi_info.efi_memmap_hi) << 32);
    EXPECT_EQ(efi().pool.size(), 1u);
    EXPECT_EQ(efi().pool.count(map), 1u);
}

// Whichever step fails, boot services must still be running and everything allocated on the way
// must be given back. The extension row lets the first pool allocation succeed and refuses the
// second; it needs 200 descriptors, as a map of 4 would never ask for an extension.
TEST_P(ExitBoot, Failures)
{
    const struct {
        const char *name;
        std::map<std::string, std::deque<efi_status>> script;
        int descriptors;
    } rows[] = {
        {"map not read", {{"GetMemoryMap", {EFI_DEVICE_ERROR}}}, 4},
        {"extension not allocated", {{"AllocatePool", {EFI_SUCCESS, EFI_OUT_OF_RESOURCES}}}, 200},
        {"ExitBootServices fails twice", {{"ExitBootServices", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}}}, 4},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        alternating(row.descriptors);
        efi().script = row.script;
        EXPECT_EQ(run(), efi_exit_result::failed) << row.name;
        EXPECT_FALSE(efi().boot_services_exited) << row.name;
        EXPECT_TRUE(efi().pool.empty()) << row.name << ": nothing left allocated";
        // An upper bound rather than an exact count, as a row may fail before the first exit
        // attempt.
        EXPECT_LE(efi_calls("ExitBootServices").size(), 2u) << row.name;
    }
}

// Calls the converter directly with a handmade map. The 130 alternating descriptors are two more
// than bp can hold, so the extension needs 16 + 2 * 20 = 56 bytes. With no extension, or with room
// for one entry, the conversion must report failure.
TEST(ConvertMemoryMap, ExtensionTooSmallFails)
{
    fake::efi_reset(true);
    boot_params bp{};
    uint64_t map = fake::efi_alloc(40 * 130);
    for (int i = 0; i < 130; i++) {
        efi_memory_descriptor *d = reinterpret_cast<efi_memory_descriptor *>(map + 40 * i);
        d->Type = i % 2 ? EfiReservedMemoryType : EfiConventionalMemory;
        d->PhysicalStart = 0x1000 * (i + 1);
        d->NumberOfPages = 1;
    }
    // Only the low half of the address is set and the high half stays 0 from bp{}, so the fake
    // allocation has to lie below 4 GiB.
    bp.efi_info.efi_memmap = static_cast<uint32_t>(map);
    bp.efi_info.efi_memdesc_size = 40;
    bp.efi_info.efi_memmap_size = 40 * 130;
    EXPECT_FALSE(efi_convert_memory_map(&bp, 0, 0));
    uint64_t small = fake::efi_alloc(16 + 20);
    EXPECT_FALSE(efi_convert_memory_map(&bp, small, 16 + 20));
    uint64_t enough = fake::efi_alloc(16 + 40);
    EXPECT_TRUE(efi_convert_memory_map(&bp, enough, 16 + 40));
    EXPECT_EQ(reinterpret_cast<setup_data *>(enough)->len, 40u);
}

TEST(ConvertMemoryMap, OnlyDescriptorsWhollyInsideTheMapAreRead)
{
    // Descriptors 24 bytes apart: the second one's NumberOfPages would lie
    // past the map's 48 bytes, so only the first one is read. The bytes
    // after the map are those of a descriptor that must not show up.
    fake::efi_reset(true);
    boot_params bp{};
    uint64_t map = fake::efi_alloc(24 + 40);
    // The records overlap: the second's Type (1) is the first's page count.
    efi_memory_descriptor first{}, second{};
    first.Type = EfiConventionalMemory;
    first.PhysicalStart = 0x100000;
    second.Type = EfiLoaderCode;
    second.PhysicalStart = 0x200000;
    second.NumberOfPages = 2;
    // The order of the copies matters: the second record must be written last, so that its Type
    // lands on the first one's NumberOfPages at byte 24. That gives the first region its single
    // page, the 0x1000 bytes expected below.
    std::memcpy(reinterpret_cast<void *>(map), &first, sizeof first);
    std::memcpy(reinterpret_cast<void *>(map + 24), &second, sizeof second);
    bp.efi_info.efi_memmap = static_cast<uint32_t>(map);
    bp.efi_info.efi_memdesc_size = 24;
    bp.efi_info.efi_memmap_size = 48;
    EXPECT_TRUE(efi_convert_memory_map(&bp, 0, 0));
    ASSERT_EQ(bp.e820_entries, 1);
    EXPECT_EQ(bp.e820_map[0].addr, 0x100000u);
    EXPECT_EQ(bp.e820_map[0].size, 0x1000u);
    // Less than one whole descriptor: nothing.
    bp.efi_info.efi_memmap_size = 39;
    // Four strides of 8 fit in 39 bytes, but a descriptor takes 40. The entry count must also drop
    // from 1 back to 0, so each conversion starts its count afresh.
    bp.efi_info.efi_memdesc_size = 8;
    EXPECT_TRUE(efi_convert_memory_map(&bp, 0, 0));
    EXPECT_EQ(bp.e820_entries, 0);
    // A stride of 0 must neither divide by zero nor loop for ever; it counts as an empty map,
    // which is a success.
    bp.efi_info.efi_memdesc_size = 0;
    EXPECT_TRUE(efi_convert_memory_map(&bp, 0, 0));
    EXPECT_EQ(bp.e820_entries, 0);
}

// A descriptor counts only if both its full stride and its own 40 bytes fit. In 191 bytes with
// stride 48, a fourth one's fields would end at 184, but its stride ends at 192, so the count is
// 3. With stride 24 the second one's fields end at 24 + 40 = 64, so 63 bytes hold one and 64 hold
// two.
TEST(DescriptorCount, OnlyWholeDescriptors)
{
    const struct {
        uint64_t map_size, stride, count;
    } rows[] = {
        {48 * 3, 48, 3}, {48 * 3 + 47, 48, 3}, {40, 40, 1}, {39, 40, 0},
        {48, 24, 1}, {63, 24, 1}, {64, 24, 2}, {39, 8, 0}, {100, 0, 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(efi_descriptor_count(row.map_size, row.stride), row.count)
            << row.map_size << " bytes, stride " << row.stride;
}

// TEST_P bodies run only for the parameters given here; the plain TEST cases above do not depend
// on it.
EFI_BOTH_LAYOUTS(ExitBoot);

} // namespace
