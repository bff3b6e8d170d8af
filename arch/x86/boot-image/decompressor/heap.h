// The decompressor's 32 KiB heap: a bump allocator that empties only when
// every allocation has been released.
#pragma once

#include <stdint.h>

namespace boot {

constexpr uint64_t heap_size = 0x8000;

// Where a block asked for at `next` starts: rounded up to 4 bytes.
constexpr uint64_t heap_block_start(uint64_t next)
{
    return (next + 3) & ~uint64_t(3);
}

// Whether `size` bytes from `start` fit a heap that ends at `end`: the block
// must end strictly below `end`, without wrapping the address space. The
// image build asks the same of the kernel's program headers, which the
// decompressor allocates from the empty heap.
constexpr bool heap_block_fits(uint64_t start, uint64_t size, uint64_t end)
{
    return start + size >= start && start + size < end;
}

extern uint64_t heap_next;         // next free address, 0 before the first allocation
extern int32_t heap_live_count;    // allocations not yet released

void *heap_alloc(uint64_t size);
void heap_free(void *address);

} // namespace boot
