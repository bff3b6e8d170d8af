// The decompressor heap.
#include <gtest/gtest.h>

#include "decompressor/globals.h"
#include "decompressor/heap.h"
#include "test_support.h"

namespace {

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::reset_decompressor_state();
        // Only the bounds are set here; the first allocation takes its position from heap_start().
        boot::heap_start() = start;
        boot::heap_end() = start + boot::heap_size;
    }
    static uint64_t address(void *p) { return reinterpret_cast<uintptr_t>(p); }
    // Never dereferenced: the allocator only does arithmetic on it.
    const uint64_t start = 0x7000000;
};

TEST_F(Heap, RoundsEachStartUpToFourBytes)
{
    // The first block ends at start + 5, so the next begins at start + 8 and ends at start + 9,
    // which rounds up to start + 12. A request for 0 bytes gets that address without using it up,
    // yet counts as live.
    EXPECT_EQ(address(boot::heap_alloc(5)), start);
    EXPECT_EQ(address(boot::heap_alloc(1)), start + 8);
    EXPECT_EQ(address(boot::heap_alloc(0)), start + 12);
    EXPECT_EQ(address(boot::heap_alloc(3)), start + 12);
    EXPECT_EQ(boot::heap_next, start + 15);
    EXPECT_EQ(boot::heap_live_count, 4);
}

TEST_F(Heap, AllocationMustEndStrictlyBelowTheEnd)
{
    EXPECT_EQ(address(boot::heap_alloc(585 * 56)), start);   // 32,760 bytes
    // Releasing the only live allocation rewinds the heap, so the next request starts from an
    // empty one.
    boot::heap_free(nullptr);
    EXPECT_EQ(boot::heap_alloc(586 * 56), nullptr);
    EXPECT_EQ(boot::heap_next, start + 586 * 56);              // stays advanced
    EXPECT_EQ(boot::heap_alloc(1), nullptr);                   // so later requests fail too
    EXPECT_EQ(boot::heap_live_count, 0);
}

TEST_F(Heap, EmptiesOnlyWhenEveryAllocationIsReleased)
{
    void *a = boot::heap_alloc(100);
    boot::heap_alloc(100);
    boot::heap_free(a);
    // 100 is a multiple of 4, so the two blocks adjoin. One is still live, so nothing is reclaimed
    // yet.
    EXPECT_EQ(boot::heap_next, start + 200);
    boot::heap_free(a);   // the address is not looked at
    EXPECT_EQ(boot::heap_live_count, 0);
    EXPECT_EQ(boot::heap_next, start);
    EXPECT_EQ(address(boot::heap_alloc(8)), start);
}

TEST_F(Heap, SizeThatWrapsTheAddressSpaceFails)
{
    // start + size wraps to 0x6FFFFFD, below the start, so a check against the end alone would
    // accept it.
    EXPECT_EQ(boot::heap_alloc(~uint64_t(0) - 2), nullptr);
}

TEST_F(Heap, NoEndMeansNoLimit)
{
    boot::heap_end() = 0;
    EXPECT_EQ(address(boot::heap_alloc(0x100000)), start);
    EXPECT_EQ(address(boot::heap_alloc(4)), start + 0x100000);
}

} // namespace
