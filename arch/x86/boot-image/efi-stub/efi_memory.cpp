// The memory map and the page allocators.
#include "efi-stub/efi_memory.h"

#include "efi-stub/efi_services.h"

namespace {

// Wraps the firmware's pool and page services and chooses page addresses from a fresh memory map.
// Both allocators read a map, pass over regions that free_region turns down, work out an aligned
// start and ask AllocatePages for exactly that address; a refusal only moves the search on. The
// map lies in a pool buffer that they free once the search ends. A service table must be in use
// before these calls, because the firmware is reached through efi_services().
constexpr uint64_t descriptor_bytes = sizeof(efi_memory_descriptor);

uint64_t raise_alignment(uint64_t alignment)
{
    // AllocatePages deals in whole pages, so efi_main's request for 8 becomes 4096. The masks
    // built from the result need a power of two.
    return alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
}

// A fresh memory map as both allocators walk it.
struct allocation_map {
    uint64_t map;
    uint64_t stride;
    uint64_t count;
};

efi_status read_allocation_map(uint64_t system_table, allocation_map *m)
{
    uint64_t map_size;
    efi_status status =
        efi_read_memory_map(system_table, &m->map, &map_size, &m->stride, nullptr, nullptr);
    // After a failed read m->map was never set, so callers return before they walk or free it.
    m->count = efi_is_error(status) ? 0 : efi_descriptor_count(map_size, m->stride);
    return status;
}

// Descriptor i when it is free memory of at least `pages` pages, else null.
const efi_memory_descriptor *free_region(const allocation_map &m, uint64_t i, uint64_t pages)
{
    const efi_memory_descriptor *d = efi_descriptor(m.map, m.stride, i);
    // Only a first sieve: alignment and the caller's bound can still make a region of enough pages
    // too small.
    if (d->Type != EfiConventionalMemory || d->NumberOfPages < pages)
        return nullptr;
    return d;
}

efi_status allocate_at(uint64_t address, uint64_t pages)
{
    uint64_t where = address;
    return efi_call(efi_services()->AllocatePages, AllocateAddress, EfiLoaderData, pages,
                    efi_word(&where));
}

} // namespace

efi_status efi_pool_alloc(uint64_t size, uint64_t *address)
{
    // 32-bit firmware writes a 4-byte pointer: the upper half must read 0.
    *address = 0;
    return efi_call(efi_services()->AllocatePool, EfiLoaderData, size, efi_word(address));
}

void efi_pool_free(uint64_t address) { efi_call(efi_services()->FreePool, address); }

efi_status efi_read_memory_map(uint64_t, uint64_t *map, uint64_t *map_size,
                               uint64_t *descriptor_size, uint32_t *version, uint64_t *key)
{
    // The first pass asks for 33 descriptors. When that is too small, GetMemoryMap has put the
    // size it needs into `size`, and the next pass adds one descriptor to that.
    uint64_t size = 32 * descriptor_bytes;
    for (;;) {
        // One descriptor more than asked for: the allocation itself may add one.
        size += descriptor_bytes;
        uint64_t buffer;
        efi_status status = efi_pool_alloc(size, &buffer);
        if (efi_is_error(status))
            return status;
        uint64_t map_key = 0;
        uint32_t descriptor_version = 0;
        *descriptor_size = 0;
        status = efi_call(efi_services()->GetMemoryMap, efi_word(&size), buffer, efi_word(&map_key),
                          efi_word(descriptor_size), efi_word(&descriptor_version));
        if (status == EFI_BUFFER_TOO_SMALL) {
            // Freed before the retry, or each round would leave a buffer behind.
            efi_pool_free(buffer);
            continue;
        }
        if (efi_is_error(status)) {
            efi_pool_free(buffer);
            return status;
        }
        // The key matches this state of the map only: a later allocation or free can change the
        // map, and ExitBootServices then refuses the key.
        if (key)
            *key = map_key;
        if (version)
            *version = descriptor_version;
        *map = buffer;
        *map_size = size;
        return EFI_SUCCESS;
    }
}

efi_status efi_alloc_lowmem(uint64_t system_table, uint64_t size, uint64_t alignment,
                            uint64_t *address, uint64_t minimum)
{
    allocation_map m;
    efi_status status = read_allocation_map(system_table, &m);
    if (efi_is_error(status))
        return status;
    alignment = raise_alignment(alignment);
    uint64_t pages = efi_page_count(size);

    status = EFI_NOT_FOUND;
    for (uint64_t i = 0; i < m.count; i++) {
        const efi_memory_descriptor *d = free_region(m, i, pages);
        if (!d)
            continue;
        uint64_t lowest = d->PhysicalStart > minimum ? d->PhysicalStart : minimum;
        if (lowest == 0)
            lowest = 8;
        uint64_t start = ((lowest - 1) | (alignment - 1)) + 1;
        uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
        // Also refuses a start that wrapped round in the alignment (to 0
        // when the lowest place lies in the address space's last aligned
        // block).
        if (start < lowest || start > end || size > end - start)
            continue;
        if (!efi_is_error(allocate_at(start, pages))) {
            *address = start;
            status = EFI_SUCCESS;
            break;
        }
    }
    efi_pool_free(m.map);
    return status;
}

efi_status efi_alloc_highmem(uint64_t system_table, uint64_t size, uint64_t alignment,
                             uint64_t *address, uint64_t maximum)
{
    allocation_map m;
    efi_status status = read_allocation_map(system_table, &m);
    if (efi_is_error(status))
        return status;
    alignment = raise_alignment(alignment);
    uint64_t pages = efi_page_count(size);

    // Each pass walks the whole map for the highest candidate, since the map need not be sorted by
    // address.
    for (;;) {
        uint64_t best = 0;
        for (uint64_t i = 0; i < m.count; i++) {
            const efi_memory_descriptor *d = free_region(m, i, pages);
            if (!d)
                continue;
            uint64_t start = d->PhysicalStart;
            uint64_t end = start + d->NumberOfPages * EFI_PAGE_SIZE;
            if (end > maximum)
                end = maximum;
            // A region wholly above maximum now has its end below its start; testing that first
            // keeps end - start from wrapping.
            if (end < start || size > end - start)
                continue;
            // Rounding down keeps the block below end: end 0x9F000 and size 0x1800 give 0x9D800,
            // then 0x9D000.
            uint64_t candidate = (end - size) & ~(alignment - 1);
            if (candidate < start || candidate == 0)
                continue;
            if (candidate > best)
                best = candidate;
        }
        // 0 can stand for "nothing found" because a candidate of 0 is refused above.
        if (best == 0) {
            status = EFI_NOT_FOUND;
            break;
        }
        if (!efi_is_error(allocate_at(best, pages))) {
            *address = best;
            status = EFI_SUCCESS;
            break;
        }
        // Refused: only places that end at or below it remain.
        maximum = best;
    }
    efi_pool_free(m.map);
    return status;
}

void efi_free_pages(uint64_t, uint64_t size, uint64_t address)
{
    if (size == 0)
        return;
    // Needs the size given at allocation: 0x1800 bytes were two pages, and two go back.
    uint64_t pages = efi_page_count(size);
    // EFI_PHYSICAL_ADDRESS is 64 bits wide in both layouts: 32-bit firmware
    // takes it as two stack words, low then high, and the 32-bit gate passes
    // one word per argument.
    if (efi_firmware_is_64bit())
        efi_call(efi_services()->FreePages, address, pages);
    else
        efi_call(efi_services()->FreePages, address & 0xFFFFFFFFu, address >> 32, pages);
}
