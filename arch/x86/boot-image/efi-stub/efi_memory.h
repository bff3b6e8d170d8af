// The firmware memory map and the stub's page allocators: the stub chooses
// the address itself (first fit in map order, or highest fit below a limit)
// and asks the firmware for exactly those pages.
#pragma once

#include <stdint.h>

#include <asm/hw.h>

#include "efi-stub/efi_types.h"

// Whole 4096-byte pages that hold `size` bytes.
constexpr uint64_t efi_page_count(uint64_t size)
{
    return (((size - 1) | 0xFFF) + 1) / EFI_PAGE_SIZE;
}

// Reads the memory map into a new pool buffer (EfiLoaderData) that the
// caller frees with FreePool. `version` and `key` may be null.
efi_status efi_read_memory_map(uint64_t system_table, uint64_t *map, uint64_t *map_size,
                               uint64_t *descriptor_size, uint32_t *version, uint64_t *key);

// `size` bytes of EfiLoaderData at the first aligned place of the first
// fitting free region in map order (never at address 0), at or above
// `minimum`.
efi_status efi_alloc_lowmem(uint64_t system_table, uint64_t size, uint64_t alignment,
                            uint64_t *address, uint64_t minimum = 0);

// `size` bytes of EfiLoaderData at the highest aligned place that ends at or
// below `maximum` (never at address 0).
efi_status efi_alloc_highmem(uint64_t system_table, uint64_t size, uint64_t alignment,
                             uint64_t *address, uint64_t maximum);

// Gives back the pages of an allocation of `size` bytes (0: nothing).
void efi_free_pages(uint64_t system_table, uint64_t size, uint64_t address);

// The firmware's pool, through the table in use.
efi_status efi_pool_alloc(uint64_t size, uint64_t *address);
void efi_pool_free(uint64_t address);

// How many descriptors of a map of `map_size` bytes lie wholly inside it.
// A firmware's descriptor size below the record's own would have the last
// ones read past the map's end; a size of 0 names no descriptor.
inline uint64_t efi_descriptor_count(uint64_t map_size, uint64_t stride)
{
    constexpr uint64_t record = sizeof(efi_memory_descriptor);
    if (stride == 0 || map_size < record)
        return 0;
    return stride >= record ? map_size / stride : (map_size - record) / stride + 1;
}

// The descriptor at index i of a map with the given stride.
inline const efi_memory_descriptor *efi_descriptor(uint64_t map, uint64_t stride, uint64_t i)
{
    return reinterpret_cast<const efi_memory_descriptor *>(hw::phys(map + i * stride));
}
