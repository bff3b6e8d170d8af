// Stand-in for the decompressor's C++ core while it is built elsewhere:
// the same two symbols, no decompression. Removed when the core arrives.
#include <stdint.h>

#include <asm/bootparam.h>

namespace {
uint32_t early_serial_port;
boot_params *boot_params_ptr;
uint64_t heap_end;
uint64_t heap_start;
} // namespace

extern "C" {

void *global_address_table[7] __attribute__((section(".data.global_address_table"), used)) = {
    nullptr, nullptr, nullptr, &early_serial_port, &boot_params_ptr, &heap_end, &heap_start,
};

uint64_t decompress_kernel(boot_params *bp, uint8_t *heap, const uint8_t *, uint64_t, uint64_t output)
{
    *static_cast<boot_params **>(global_address_table[4]) = bp;
    *static_cast<uint64_t *>(global_address_table[6]) = reinterpret_cast<uint64_t>(heap);
    return output;
}

} // extern "C"
