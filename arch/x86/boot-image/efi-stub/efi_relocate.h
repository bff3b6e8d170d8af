// Moving the image to its preferred address (or a fallback place).
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

#include "efi-stub/efi_types.h"

// Claims `allocation_size` bytes at `preferred` (else, or when it is 0, at
// the first aligned free region in map order, at or above 16 MiB) and copies
// `image_size` bytes from *image there; *image then holds the new start.
efi_status efi_relocate_kernel(uint64_t system_table, uint64_t *image, uint64_t image_size,
                               uint64_t allocation_size, uint64_t preferred, uint64_t alignment);

// Bytes of the decompressor that its loader put into memory: everything
// before its BSS (the file holds them all, payload included).
uint64_t efi_decompressor_loaded_bytes();

// How much of the image efi_relocate_kernel is to copy from code32_start:
// init_size counts working room past the file's end that nobody loaded (on
// the application road the firmware's copy ends 0x3800 bytes before
// code32_start + init_size), so only the loaded bytes are read.
uint64_t efi_image_copy_size(const setup_header &hdr);
