/*
 * Runs the whole extraction as one straight sequence, handing the boot record, the consoles and
 * the heap from step to step through shared variables rather than arguments, so the order of the
 * calls matters.
 */
#include "decompress_kernel.h"

#include "console.h"
#include "early_serial.h"
#include "elf_load.h"
#include "globals.h"
#include "gzip.h"
#include "heap.h"

namespace {

constexpr uint64_t output_alignment = 0x200000;
// The heap lies a fixed distance above the output inside the relocated
// decompressor, so bounding it keeps the whole working area below 64 TiB.
constexpr uint64_t highest_heap_start = 0x3FFFFFFFFFFF;

} // namespace

extern "C" uint64_t decompress_kernel(boot_params *bp, uint8_t *heap, const uint8_t *payload,
                                      uint64_t payload_length, uint64_t output)
{
    using namespace boot;

    // Stored first: screen_setup and the option search behind early_console_setup read the record
    // through this pointer.
    boot_params_ptr() = bp;
    bp->hdr.loadflags &= static_cast<uint8_t>(~KASLR_FLAG);
    clear_unreliable_boot_params(bp);
    screen_setup();
    early_console_setup();
    console_puts("early console in decompress_kernel\n");

    heap_start() = reinterpret_cast<uintptr_t>(heap);
    heap_end() = heap_start() + heap_size;

    if (output % output_alignment != 0)
        fatal_error("Destination address inappropriately aligned");
    if (heap_start() > highest_heap_start)
        fatal_error("Destination address too large");

    console_puts("\nDecompressing Ovren... ");
    gzip_decompress(payload, static_cast<int64_t>(payload_length), output);
    // Needs the finished image at `output`; gzip_decompress has released its blocks by now, so the
    // program headers get an empty heap.
    load_elf_segments(output);
    console_puts("done.\nBooting the kernel.\n");
    return output;
}
