// The memory map's retry and the two page allocators.
#include "efi-stub/efi_memory.h"

#include "efi-stub/efi_services.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;
using fake::efi_add_region;
using fake::efi_calls;

// Runs the memory map read, the low and high page allocators and the page free against a fake
// firmware whose state is global to the tests. A test lays out regions, scripts failures by
// service name, makes the call, then inspects both the result and the fake's record of calls and
// live pool buffers. A scripted status list is used up one call at a time, after which the fake
// answers by itself again. Tests that run independent rows therefore reset the fake per row, or
// calls and buffers of one row would be counted in the next. The suites take the firmware's word
// size as their parameter, so the same expectations hold for 64-bit and 32-bit tables.
class MemoryMap : public BothLayouts {};

TEST_P(MemoryMap, RetriesWithTheSizeTheFirmwareAsksFor)
{
    // 40 descriptors of 40 bytes: 1600 bytes, more than the first 1320.
    efi().descriptor_size = 40;
    // The one-page regions start 1 MiB apart, so no two of them touch and the map needs 40
    // separate descriptors.
    for (int i = 0; i < 40; i++)
        efi_add_region(i % 2 ? EfiConventionalMemory : EfiBootServicesData, 0x100000 * (i + 1), 1);
    uint64_t map = 0, size = 0, descriptor_size = 0, key = 0;
    uint32_t version = 0;
    ASSERT_EQ(efi_read_memory_map(0, &map, &size, &descriptor_size, &version, &key), EFI_SUCCESS);

    auto pools = efi_calls("AllocatePool");
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].args[1], 1320u);
    // 1640 is the 1600 bytes the map needs plus one more 40-byte descriptor. Allocating the buffer
    // can itself split a region and make the map grow before the second read.
    EXPECT_EQ(pools[1].args[1], 1640u);
    EXPECT_EQ(efi_calls("GetMemoryMap").size(), 2u);
    // The first buffer went back; the second is the caller's.
    ASSERT_EQ(efi_calls("FreePool").size(), 1u);
    EXPECT_EQ(efi().pool.size(), 1u);
    EXPECT_EQ(efi().pool.count(map), 1u);
    // The size handed back is what the firmware filled in, not the 1640 bytes of the buffer, so a
    // caller that walks the map by size stops after the 40th descriptor.
    EXPECT_EQ(size, 1600u);
    EXPECT_EQ(descriptor_size, 40u);
    EXPECT_EQ(key, efi().map_key);
    EXPECT_EQ(version, 1u);
}

TEST_P(MemoryMap, FailuresLeaveNoBuffer)
{
    const struct {
        const char *service;
        efi_status status;
    } rows[] = {{"AllocatePool", EFI_OUT_OF_RESOURCES}, {"GetMemoryMap", EFI_DEVICE_ERROR}};
    // The first row fails before there is a buffer, the second after one was allocated. A device
    // error is not a request for more room, so it has to come back as it is, with the buffer
    // released.
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        efi().script[row.service] = {row.status};
        uint64_t map = 0, size = 0, descriptor_size = 0;
        // The version and key outputs may be null; a caller that only wants the descriptors passes
        // none.
        EXPECT_EQ(efi_read_memory_map(0, &map, &size, &descriptor_size, nullptr, nullptr), row.status)
            << row.service;
        EXPECT_TRUE(efi().pool.empty()) << row.service;
    }
}

TEST_P(MemoryMap, UpperHalvesOfThirtyTwoBitOutputsReadZero)
{
    efi_add_region(EfiConventionalMemory, efi_test::free_base, 16);
    // The outputs start as all ones because 32-bit firmware writes only four bytes of each. A high
    // half that was not cleared first would make the size 0xFFFFFFFF00000030 instead of 48.
    uint64_t map = 0, size = ~0ull, descriptor_size = ~0ull, key = ~0ull;
    ASSERT_EQ(efi_read_memory_map(0, &map, &size, &descriptor_size, nullptr, &key), EFI_SUCCESS);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(size, 48u);
    EXPECT_EQ(key, efi().map_key);
    EXPECT_EQ(map >> 32, 0u);
}

EFI_BOTH_LAYOUTS(MemoryMap);

// A memory map of (type, start, pages) rows.
struct region {
    uint32_t type;
    uint64_t start;
    // Counted in 4 KiB pages: 16 pages at 0x100000 end at 0x110000.
    uint64_t pages;
};

class Allocators : public BothLayouts {
protected:
    // Does not reset the fake, so the regions join what it already holds.
    void map(std::initializer_list<region> regions)
    {
        for (const region &r : regions)
            efi_add_region(r.type, r.start, r.pages);
    }
    // Addresses AllocatePages was asked for (AllocateAddress), in order.
    std::vector<uint64_t> asked()
    {
        // The loop only checks the allocation type and memory type of the recorded calls. The
        // address is passed to AllocatePages through a pointer, so the values come from the fake's
        // own list of requests.
        for (const auto &call : efi_calls("AllocatePages")) {
            EXPECT_EQ(call.args[0], AllocateAddress);
            EXPECT_EQ(call.args[1], EfiLoaderData);
        }
        return efi().page_requests;
    }
};

constexpr uint32_t C = EfiConventionalMemory;
constexpr uint32_t B = EfiBootServicesData;

TEST_P(Allocators, LowMemory)
{
    // The start of a region is rounded up, then the size must still fit. With 2 MiB alignment,
    // 0x101000 becomes 0x200000, inside a region of 0x400 pages that ends at 0x501000. With 0xF0
    // pages the region ends at 0x1F1000, before 0x200000, so the search moves on to 0x600000.
    const struct {
        const char *name;
        std::vector<region> regions;
        uint64_t size, alignment;
        efi_status status;
        // Compared only for rows that succeed; the failing rows expect the caller's variable to be
        // untouched.
        uint64_t address;
    } rows[] = {
        {"first fit in map order, not lowest", {{C, 0x900000, 16}, {C, 0x100000, 16}}, 0x1000, 1,
         EFI_SUCCESS, 0x900000},
        {"alignment 0 is a page", {{C, 0x101000, 4}}, 100, 0, EFI_SUCCESS, 0x101000},
        {"alignment 8 is a page", {{C, 0x101000, 4}}, 100, 8, EFI_SUCCESS, 0x101000},
        {"2 MiB alignment", {{C, 0x101000, 0x400}}, 0x1000, 0x200000, EFI_SUCCESS, 0x200000},
        {"a region at 0 starts at the alignment", {{C, 0, 16}}, 0x1000, 1, EFI_SUCCESS, 0x1000},
        {"4097 bytes do not fit one page", {{C, 0x100000, 1}}, 4097, 1, EFI_NOT_FOUND, 0},
        {"exactly the size fits", {{C, 0x100000, 2}}, 0x2000, 1, EFI_SUCCESS, 0x100000},
        {"only conventional memory", {{B, 0x100000, 16}, {C, 0x300000, 16}}, 0x1000, 1,
         EFI_SUCCESS, 0x300000},
        {"aligning past the end skips", {{C, 0x101000, 0xF0}, {C, 0x600000, 1}}, 0x1000,
         0x200000, EFI_SUCCESS, 0x600000},
        {"empty map", {}, 0x1000, 1, EFI_NOT_FOUND, 0},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        for (const region &r : row.regions)
            efi_add_region(r.type, r.start, r.pages);
        // 0xAAAA is not page aligned, so it cannot be mistaken for an allocated address, and it
        // shows whether a failing call wrote to the output.
        uint64_t address = 0xAAAA;
        EXPECT_EQ(efi_alloc_lowmem(0, row.size, row.alignment, &address), row.status) << row.name;
        EXPECT_EQ(address, row.status == EFI_SUCCESS ? row.address : 0xAAAA) << row.name;
        if (row.status == EFI_SUCCESS) {
            // Comparing the whole list also proves that a single request was made, at the address
            // that was returned.
            EXPECT_EQ(asked(), std::vector<uint64_t>{row.address}) << row.name;
            EXPECT_EQ(efi_calls("AllocatePages")[0].args[2], efi_page_count(row.size)) << row.name;
        }
        EXPECT_TRUE(efi().pool.empty()) << row.name << ": the map is freed";
    }
}

TEST_P(Allocators, LowMemoryAtOrAboveAMinimum)
{
    const struct {
        const char *name;
        uint64_t size, address;
    } rows[] = {
        {"a region below the minimum is skipped, one across it starts there", 0x100000, 0x1000000},
        {"no room from the minimum on in that one: the next", 0x300000, 0x2000000},
    };
    for (const auto &row : rows) {
        // With the minimum at 0x1000000 the first region, ending at 0x600000, is out. The second
        // runs from 0xF00000 to 0x1200000 and has 0x200000 bytes left above the minimum: enough
        // for 0x100000, but not for 0x300000, although the region as a whole is exactly that long.
        map({{C, 0x200000, 0x400}, {C, 0xF00000, 0x300}, {C, 0x2000000, 0x400}});
        uint64_t address = 0;
        ASSERT_EQ(efi_alloc_lowmem(0, row.size, 0x200000, &address, 0x1000000), EFI_SUCCESS)
            << row.name;
        EXPECT_EQ(address, row.address) << row.name;
    }
}

TEST_P(Allocators, LowMemoryNeverWrapsPastTheTop)
{
    // Aligning a minimum in the last 2 MiB of the address space upwards
    // wraps to 0: that is no place, also in a region that starts at 0.
    map({{C, 0, 0x1000}});
    uint64_t address = 0xAAAA;
    EXPECT_EQ(efi_alloc_lowmem(0, 0x1000, 0x200000, &address, ~0ull - 0x1000), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0xAAAAu);
    // The wrapped candidate is dropped before the firmware is asked for anything.
    EXPECT_TRUE(asked().empty());
}

TEST_P(Allocators, LowMemoryGoesOnAfterARefusal)
{
    map({{C, 0x100000, 16}, {C, 0x800000, 16}});
    // One scripted refusal meets the first request; the second reaches the fake's normal
    // allocation.
    efi().script["AllocatePages"] = {EFI_NOT_FOUND};
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_lowmem(0, 0x3000, 1, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 0x800000u);
    // Three pages were refused in a region of 16, yet the next request is in the next region. The
    // low search makes one attempt per region, unlike the high search, which steps down within
    // one.
    EXPECT_EQ(asked(), (std::vector<uint64_t>{0x100000, 0x800000}));
}

TEST_P(Allocators, HighMemory)
{
    // A candidate is the end of the region, or the maximum if that is lower, less the size and
    // rounded down. The region at 0x900000 ends at 0x910000, which gives 0x90F000 for one page.
    // For 0x1800 bytes below 0x500000 with 1 MiB alignment, the result is 0x400000. A maximum of
    // 0x100800 leaves less than a page above 0x100000, so nothing fits.
    const struct {
        const char *name;
        std::vector<region> regions;
        uint64_t size, alignment, maximum;
        efi_status status;
        uint64_t address;
    } rows[] = {
        {"highest fit anywhere in the map", {{C, 0x900000, 16}, {C, 0x100000, 16}, {C, 0x400000, 16}},
         0x1000, 1, ~0ull, EFI_SUCCESS, 0x90F000},
        {"a region across the maximum is used up to it", {{C, 0x100000, 0x100}}, 0x1000, 1,
         0x180000, EFI_SUCCESS, 0x17F000},
        {"candidate aligned down", {{C, 0x100000, 0x400}}, 0x1800, 0x100000, ~0ull, EFI_SUCCESS,
         0x400000},
        {"region at 0: never 0", {{C, 0, 1}}, 0x1000, 1, ~0ull, EFI_NOT_FOUND, 0},
        {"region at 0 with room", {{C, 0, 4}}, 0x1000, 1, ~0ull, EFI_SUCCESS, 0x3000},
        {"exactly the size fits", {{C, 0x100000, 2}}, 0x2000, 1, ~0ull, EFI_SUCCESS, 0x100000},
        {"4097 bytes do not fit one page", {{C, 0x100000, 1}}, 4097, 1, ~0ull, EFI_NOT_FOUND, 0},
        {"nothing below the maximum", {{C, 0x100000, 16}}, 0x1000, 1, 0x100800, EFI_NOT_FOUND, 0},
        {"above 4 GiB", {{C, 0x100000, 16}, {C, 0x100000000, 16}}, 0x1000, 1, ~0ull, EFI_SUCCESS,
         0x10000F000},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        for (const region &r : row.regions)
            efi_add_region(r.type, r.start, r.pages);
        uint64_t address = 0xAAAA;
        EXPECT_EQ(efi_alloc_highmem(0, row.size, row.alignment, &address, row.maximum), row.status)
            << row.name;
        EXPECT_EQ(address, row.status == EFI_SUCCESS ? row.address : 0xAAAA) << row.name;
        // The maximum is an exclusive end: a page at 0x17F000 may end exactly at 0x180000.
        if (row.status == EFI_SUCCESS)
            EXPECT_LE(address + row.size, row.maximum) << row.name;
        EXPECT_TRUE(efi().pool.empty()) << row.name;
    }
}

TEST_P(Allocators, HighMemoryRetriesBelowTheRefusedAddress)
{
    // The refused candidate 0x90E000 leaves 0x90C000 in the same region,
    // which is then refused too, and 0x40E000 in another.
    map({{C, 0x400000, 16}, {C, 0x900000, 16}});
    efi().script["AllocatePages"] = {EFI_NOT_FOUND, EFI_NOT_FOUND};
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_highmem(0, 0x2000, 1, &address, ~0ull), EFI_SUCCESS);
    // Each refused address becomes the new upper limit, so two-page candidates step down by
    // 0x2000. The other region's best, 0x40E000, is lower than all three and its turn does not
    // come.
    EXPECT_EQ(asked(), (std::vector<uint64_t>{0x90E000, 0x90C000, 0x90A000}));
    EXPECT_EQ(address, 0x90A000u);
    EXPECT_EQ(efi_calls("GetMemoryMap").size(), 1u) << "the map is read once";
}

TEST_P(Allocators, HighMemoryRefusedEverywhere)
{
    map({{C, 0x400000, 2}});
    // Two pages fit the two-page region in one place only, so a single refusal uses up every
    // candidate.
    efi().script["AllocatePages"] = {EFI_NOT_FOUND};
    uint64_t address = 0xAAAA;
    EXPECT_EQ(efi_alloc_highmem(0, 0x2000, 1, &address, ~0ull), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0xAAAAu);
}

TEST_P(Allocators, MapReadFailureIsReturned)
{
    map({{C, 0x400000, 16}});
    // One status for each of the two allocators below; neither reads the map a second time after
    // this error.
    efi().script["GetMemoryMap"] = {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR};
    uint64_t address = 0;
    EXPECT_EQ(efi_alloc_lowmem(0, 0x1000, 1, &address), EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_alloc_highmem(0, 0x1000, 1, &address, ~0ull), EFI_DEVICE_ERROR);
    EXPECT_TRUE(efi_calls("AllocatePages").empty());
}

TEST_P(Allocators, FreePagesPassesTheAddressInTheFirmwaresWords)
{
    map({{C, 0x100000000, 16}});
    uint64_t address = 0;
    ASSERT_EQ(efi_alloc_highmem(0, 0x3000, 1, &address, ~0ull), EFI_SUCCESS);
    ASSERT_EQ(address, 0x10000D000u);
    // 0x2001 bytes round up to three pages, the same count that the 0x3000 bytes were allocated
    // with.
    efi_free_pages(0, 0x2001, address);
    auto frees = efi_calls("FreePages");
    ASSERT_EQ(frees.size(), 1u);
    // The address is 64 bits wide even for 32-bit firmware, where it takes two argument words and
    // moves the page count from the second argument to the third.
    if (is_64bit()) {
        EXPECT_EQ(frees[0].args[0], 0x10000D000u);
        EXPECT_EQ(frees[0].args[1], 3u);
    } else {
        // Low word, high word, then the page count.
        EXPECT_EQ(frees[0].args[0], 0x0000D000u);
        EXPECT_EQ(frees[0].args[1], 1u);
        EXPECT_EQ(frees[0].args[2], 3u);
    }
    // The fake gave the pages back: the whole region is free again.
    int free_regions = 0;
    // Compares counts instead of expecting one descriptor, so the test does not depend on the fake
    // merging neighbouring free regions.
    for (const auto &d : efi().map)
        free_regions += d.Type == EfiConventionalMemory;
    EXPECT_EQ(efi().map.size(), static_cast<size_t>(free_regions));

    efi_free_pages(0, 0, address);
    EXPECT_EQ(efi_calls("FreePages").size(), 1u) << "size 0 makes no call";
}

// TEST_P bodies run only for the parameters their suite is instantiated with.
EFI_BOTH_LAYOUTS(Allocators);

} // namespace
