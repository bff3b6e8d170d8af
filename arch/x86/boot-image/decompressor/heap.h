// The decompressor's 32 KiB heap: a bump allocator that empties only when
// every allocation has been released.
#pragma once

#include <stdint.h>

namespace boot {

constexpr uint64_t heap_size = 0x8000;

extern uint64_t heap_next;         // next free address, 0 before the first allocation
extern int32_t heap_live_count;    // allocations not yet released

void *heap_alloc(uint64_t size);
void heap_free(void *address);

} // namespace boot
