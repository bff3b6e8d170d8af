// Moving the image to its preferred address, or to the first fitting region.
#include <cstring>

#include "efi-stub/efi_relocate.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;

// Fixture that puts a known image at one address and fills both possible targets with 0xEE, so a
// test can tell copied bytes from untouched ones.
class Relocate : public BothLayouts {
protected:
    // The three places are at least 3 MiB apart, far more than the 0x4000 bytes filled at each
    // target, so source and targets never overlap.
    static constexpr uint64_t image_at = efi_test::free_base + 0x100000;
    static constexpr uint64_t preferred = efi_test::free_base + 0x400000;
    static constexpr uint64_t fallback = efi_test::free_base + 0x800000;
    void SetUp() override
    {
        BothLayouts::SetUp();
        // 13 is odd, so the pattern runs through all 256 byte values before it repeats.
        for (uint64_t i = 0; i < 0x3000; i++)
            reinterpret_cast<uint8_t *>(image_at)[i] = static_cast<uint8_t>(i * 13 + 1);
        std::memset(reinterpret_cast<void *>(preferred), 0xEE, 0x4000);
        std::memset(reinterpret_cast<void *>(fallback), 0xEE, 0x4000);
    }
    bool copied_to(uint64_t target, uint64_t size)
    {
        return std::memcmp(reinterpret_cast<void *>(target), reinterpret_cast<void *>(image_at),
                           size) == 0;
    }
};

TEST_P(Relocate, InvalidArgumentsMakeNoCall)
{
    // Each row breaks one rule and keeps the other arguments valid, so a rejection can be pinned
    // to that rule.
    const struct {
        const char *name;
        bool slot;
        uint64_t image_size, allocation_size;
    } rows[] = {
        {"image size 0", true, 0, 0x1000},
        {"no slot", false, 0x1000, 0x1000},
        {"allocation size 0", true, 0x1000, 0},
        {"image larger than the allocation", true, 0x2001, 0x2000},
    };
    for (const auto &row : rows) {
        uint64_t image = image_at;
        EXPECT_EQ(efi_relocate_kernel(0, row.slot ? &image : nullptr, row.image_size,
                                      row.allocation_size, preferred, 0x200000),
                  EFI_INVALID_PARAMETER)
            << row.name;
        EXPECT_EQ(image, image_at) << row.name;
    }
    EXPECT_TRUE(efi().calls.empty());
}

TEST_P(Relocate, LandsAtThePreferredAddressWhateverTheAlignment)
{
    // 16 pages are 64 KiB, ample for the three pages this request needs.
    fake::efi_add_region(EfiConventionalMemory, preferred, 16);
    uint64_t image = image_at;
    ASSERT_EQ(efi_relocate_kernel(0, &image, 0x2800, 0x2801, preferred, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(image, preferred);
    EXPECT_TRUE(copied_to(preferred, 0x2800));
    // The bytes past the image size are left alone.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(preferred)[0x2800], 0xEE);
    // The whole last page is claimed: 0x2801 bytes are 3 pages.
    EXPECT_EQ(fake::efi_calls("AllocatePages")[0].args[2], 3u);
    // An empty list shows that the memory map is consulted only once the preferred address has
    // been refused.
    EXPECT_TRUE(fake::efi_calls("GetMemoryMap").empty());
}

TEST_P(Relocate, FallsBackToTheFirstAlignedRegion)
{
    // The preferred place is taken; the first region in map order whose
    // aligned start has room is used (here after one without room).
    fake::efi_add_region(EfiBootServicesData, preferred, 16);
    // This region ends at fallback + 0x1000. Its 2 MiB aligned start is fallback, which leaves one
    // page where three are needed. The next region leaves 15 pages after the same aligned start.
    fake::efi_add_region(EfiConventionalMemory, fallback - 0x2000, 3);
    fake::efi_add_region(EfiConventionalMemory, fallback - 0x1000, 16);
    uint64_t image = image_at;
    ASSERT_EQ(efi_relocate_kernel(0, &image, 0x3000, 0x3000, preferred, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(image, fallback);
    EXPECT_EQ(image % 0x200000, 0u);
    EXPECT_TRUE(copied_to(fallback, 0x3000));
    EXPECT_EQ(fake::efi_console_text(), "");
}

TEST_P(Relocate, FallbackNeverBelowTheKernelsLinkAddress)
{
    // The decompressor works from max(aligned start, 16 MiB) on: a place
    // below 16 MiB would have it write past what was claimed.
    fake::efi_add_region(EfiBootServicesData, preferred, 16);
    // 0x400 pages from 2 MiB end at 6 MiB. The region is aligned, large enough and first in the
    // map, so only the 16 MiB floor rules it out.
    fake::efi_add_region(EfiConventionalMemory, 0x200000, 0x400);
    fake::efi_add_region(EfiConventionalMemory, fallback, 16);
    uint64_t image = image_at;
    ASSERT_EQ(efi_relocate_kernel(0, &image, 0x3000, 0x3000, preferred, 0x200000), EFI_SUCCESS);
    EXPECT_EQ(image, fallback);
    EXPECT_TRUE(copied_to(fallback, 0x3000));
}

TEST_P(Relocate, NoRoomAnywhere)
{
    fake::efi_add_region(EfiBootServicesData, preferred, 16);
    uint64_t image = image_at;
    // No conventional memory was added, so even the small 0x1000 alignment finds no candidate.
    EXPECT_EQ(efi_relocate_kernel(0, &image, 0x3000, 0x3000, preferred, 0x1000), EFI_NOT_FOUND);
    // On failure the caller's slot must still name the place where the image really is.
    EXPECT_EQ(image, image_at);
    EXPECT_EQ(fake::efi_console_text(),
              "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

TEST_P(Relocate, CopySizeStopsAtWhatWasLoaded)
{
    setup_header hdr{};
    hdr.init_size = 0x111A00;
    efi().decompressor_loaded_bytes = 0x7530;
    // The smaller value wins: 0x7530 bytes were loaded, fewer than the 0x111A00 of init_size. With
    // init_size 0x7000 below, the header's value is the smaller one.
    EXPECT_EQ(efi_image_copy_size(hdr), 0x7530u);
    hdr.init_size = 0x7000;
    EXPECT_EQ(efi_image_copy_size(hdr), 0x7000u);
}

EFI_BOTH_LAYOUTS(Relocate);

} // namespace
