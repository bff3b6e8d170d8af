// The stub's main sequence: what only the firmware knows goes into the
// record, the image moves to its preferred place, the boot services end.
#include <stddef.h>

#include "decompressor/kernel_address.h"
#include "decompressor/string_routines.h"
#include "efi-stub/efi_console.h"
#include "efi-stub/efi_entry_defs.h"
#include "efi-stub/efi_exit_boot.h"
#include "efi-stub/efi_graphics.h"
#include "efi-stub/efi_main.h"
#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_option_roms.h"
#include "efi-stub/efi_relocate.h"

static_assert(EFI_TABLE_IMAGE_HANDLE == offsetof(efi_service_table, ImageHandle));
static_assert(EFI_TABLE_SYSTEM_TABLE == offsetof(efi_service_table, SystemTable));
static_assert(EFI_TABLE_CALL_GATE == offsetof(efi_service_table, call_gate));
static_assert(BP_CODE32_START == SETUP_HEADER_OFFSET + offsetof(setup_header, code32_start));

// Initialised data: on a loader's road nobody clears the BSS.
uint64_t efi_image_run_address __attribute__((section(".data.efi_image_run_address"))) = 0;

namespace {

// What LGDT reads in 64-bit mode.
struct __attribute__((packed)) gdt_pseudo_descriptor {
    uint16_t limit;
    uint64_t base;
};
static_assert(sizeof(gdt_pseudo_descriptor) == 10);

// The road into the decompressor: flat 32-bit code and data, and a task
// state descriptor, at the selectors the decompressor's own table uses.
constexpr uint64_t GDT_CODE_32 = 0x00CF9A000000FFFFull;
constexpr uint64_t GDT_DATA_32 = 0x00CF92000000FFFFull;
constexpr uint64_t GDT_TSS = 0x0080890000000000ull;

void write_gdt(uint64_t table)
{
    boot::memset(hw::phys(table), 0, efi_gdt_size);
    uint64_t *entries = reinterpret_cast<uint64_t *>(hw::phys(table));
    entries[0x10 / 8] = GDT_CODE_32;
    entries[0x18 / 8] = GDT_DATA_32;
    entries[0x20 / 8] = GDT_TSS;
}

// Moves the image to pref_address when it is elsewhere. The start is
// code32_start, or the head's run address when that lies above 4 GiB,
// where code32_start holds only its low half; the move must then take the
// image below 4 GiB, since the way on reads code32_start.
//
// The decompressor works from K on for init_size bytes, K being the image's
// place rounded up as the heads round it (kernel_address.h). So the image
// goes only to a place that is its own K, and the claim there is
// K..K+init_size exactly: pref_address rounded up that way, else the first
// free place aligned as the heads align, at or above 16 MiB. An image at
// pref_address stays only when that is its own K (the loader's claim at it
// then holds K..K+init_size); at a pref_address the heads would round up,
// it is moved as from anywhere else.
bool move_image(uint64_t st, setup_header &hdr)
{
    uint64_t current = hdr.code32_start;
    if (efi_image_run_address >> 32)
        current = efi_image_run_address;
    if (hdr.pref_address == current &&
        boot::kernel_output_address(current, hdr.kernel_alignment) == current)
        return true;
    uint64_t image = current;
    efi_status status = efi_relocate_kernel(
        st, &image, efi_image_copy_size(hdr), hdr.init_size,
        boot::kernel_output_address(hdr.pref_address, hdr.kernel_alignment),
        boot::kernel_output_alignment(hdr.kernel_alignment));
    if (efi_is_error(status) || (image >> 32) != 0)
        return false;
    hdr.pref_address = current;
    hdr.code32_start = static_cast<uint32_t>(image);
    return true;
}

} // namespace

extern "C" uint64_t efi_main(efi_service_table *table, boot_params *bp)
{
    if (!efi_use_services(table))
        return 0;
    uint64_t st = efi_system_table;

    efi_describe_graphics(bp);
    efi_collect_option_roms(bp);

    uint64_t gdt = 0;
    uint64_t descriptor_address = 0;
    gdt_pseudo_descriptor *descriptor = nullptr;
    if (efi_is_error(efi_pool_alloc(sizeof(gdt_pseudo_descriptor), &descriptor_address))) {
        efi_print_ascii(st, "Failed to alloc mem for gdt structure\n");
        goto failed;
    }
    descriptor = reinterpret_cast<gdt_pseudo_descriptor *>(hw::phys(descriptor_address));
    // The stored limit is the table's size, one more than LGDT needs.
    descriptor->limit = efi_gdt_size;
    if (efi_is_error(efi_alloc_lowmem(st, efi_gdt_size, 8, &gdt))) {
        efi_print_ascii(st, "Failed to alloc mem for gdt\n");
        goto failed;
    }
    descriptor->base = gdt;

    if (!move_image(st, bp->hdr)) {
        efi_print_ascii(st, "efi_relocate_kernel() failed!\n");
        goto failed;
    }

    switch (exit_boot(bp, table->ImageHandle, st, table->firmware_is_64bit != 0)) {
    case efi_exit_result::done:
        break;
    case efi_exit_result::failed:
        efi_print_ascii(st, "exit_boot() failed!\n");
        goto failed;
    case efi_exit_result::failed_after:
        return 0;
    }

    // The bare machine from here: no firmware call, no output.
    write_gdt(gdt);
    hw::disable_interrupts();
    hw::load_gdt(descriptor);
    return reinterpret_cast<uint64_t>(bp);

failed:
    efi_print_ascii(st, "efi_main() failed!\n");
    // The entry halts on 0, the boot services still running.
    efi_disarm_watchdog();
    return 0;
}
