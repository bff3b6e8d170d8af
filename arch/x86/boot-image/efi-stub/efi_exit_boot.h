// Leaving the boot services: the final memory map into efi_info,
// ExitBootServices, and the map converted into the e820 table.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

#include "efi-stub/efi_types.h"

enum class efi_exit_result {
    done,            // boot services left, e820 table written
    failed,          // boot services still active
    failed_after,    // boot services gone: nothing may be printed
};

efi_exit_result exit_boot(boot_params *bp, uint64_t image_handle, uint64_t system_table,
                          bool firmware_is_64bit);

// e820 type of an EFI memory type, or 0 for a type that leaves no entry.
uint32_t efi_e820_type(uint32_t efi_type);

// The second half of exit_boot, with no firmware call: the map that efi_info names
// into e820_map, continuing into `extension` (of `extension_size` bytes, 0
// when none) past 128 entries. False when the extension is missing or too
// small.
bool efi_convert_memory_map(boot_params *bp, uint64_t extension, uint64_t extension_size);
