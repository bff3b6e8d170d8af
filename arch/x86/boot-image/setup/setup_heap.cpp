#include "setup_heap.h"

#include "realmode_hw.h"
#include "setup.h"
#include "setup_console.h"
#include "setup_steps.h"

bool setup_heap_has_room(uint32_t size)
{
    return int32_t(setup_heap_end - setup_heap_next) >= int32_t(size);
}

void *setup_heap_alloc(uint32_t size, uint32_t alignment)
{
    uint32_t start = (setup_heap_next + alignment - 1) & ~(alignment - 1);
    // Signed, as the room test: an end below the start is no room at all.
    if (int32_t(setup_heap_end - start) < int32_t(size) || start + size > 0x10000)
        return nullptr;
    setup_heap_next = start + size;
    return hw::ds_pointer(static_cast<uint16_t>(start));
}

void set_heap_end()
{
    if (!(boot_params.hdr.loadflags & CAN_USE_HEAP)) {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    // A 32-bit sum: heap_end_ptr 0xFE00 gives 0x10000, which the stack lowers.
    uint32_t end = uint32_t(boot_params.hdr.heap_end_ptr) + 0x200;
    uint32_t below_stack = uint32_t(hw::stack_pointer()) - 0x200;
    if (end > below_stack)
        end = below_stack;
    setup_heap_end = end;
}
