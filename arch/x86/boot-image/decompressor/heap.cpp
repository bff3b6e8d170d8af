#include "heap.h"

#include "globals.h"

namespace boot {

uint64_t heap_next;
int32_t heap_live_count;

void *heap_alloc(uint64_t size)
{
    uint64_t result = heap_block_start(heap_next != 0 ? heap_next : heap_start());
    heap_next = result + size;
    // heap_next stays advanced on failure, so later requests fail as well.
    // A size that wraps the address space fails like one that runs past the end.
    if (heap_end() != 0 && !heap_block_fits(result, size, heap_end()))
        return nullptr;
    heap_live_count++;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(result));
}

void heap_free(void *)
{
    if (--heap_live_count == 0)
        heap_next = heap_start();
}

} // namespace boot
