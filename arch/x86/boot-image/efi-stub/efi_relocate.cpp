// Kernel image relocation.
#include "efi-stub/efi_relocate.h"

#include <asm/kernel_base.h>

#include "decompressor/string_routines.h"
#include "efi-stub/efi_console.h"
#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_services.h"

efi_status efi_relocate_kernel(uint64_t system_table, uint64_t *image, uint64_t image_size,
                               uint64_t allocation_size, uint64_t preferred, uint64_t alignment)
{
    if (image_size == 0 || image == nullptr || allocation_size == 0 || image_size > allocation_size)
        return EFI_INVALID_PARAMETER;
    uint64_t current = *image;

    uint64_t target = preferred;
    efi_status status = EFI_NOT_FOUND;
    if (preferred != 0)
        status = efi_call(efi_services()->AllocatePages, AllocateAddress, EfiLoaderData,
                          efi_page_count(allocation_size), efi_word(&target));
    if (efi_is_error(status)) {
        // The decompressor puts the kernel at the image's address rounded up
        // to the alignment, but never below the kernel's link address, and
        // works from there for the whole allocation size: a place below that
        // address would have it write memory nobody claimed.
        status = efi_alloc_lowmem(system_table, allocation_size, alignment, &target,
                                  KERNEL_PHYSICAL_BASE);
        if (efi_is_error(status)) {
            efi_print_ascii(system_table,
                            "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    boot::memcpy(hw::phys(target), hw::phys(current), image_size);
    *image = target;
    return EFI_SUCCESS;
}

#if !defined(BOOT_HOST)
uint64_t efi_decompressor_loaded_bytes()
{
    // An absolute symbol of the linker script, taken as an immediate: a
    // RIP-relative reference would add the run address to it.
    uint64_t bytes;
    asm("movabs $decompressor_copy_size, %0" : "=r"(bytes));
    return bytes;
}
#endif

uint64_t efi_image_copy_size(const setup_header &hdr)
{
    uint64_t loaded = efi_decompressor_loaded_bytes();
    return loaded < hdr.init_size ? loaded : hdr.init_size;
}
