/*
 * Predicts which addresses an allocator should ask for, and the result it should return, from a
 * raw memory map and a refusal callback. The raw bytes are first decoded into descriptors; the low
 * and high searches then walk that list, sharing one test for usable memory. Both log a request
 * before asking whether it is refused, and keep the not-found status when places run out.
 */
#include "page_model.h"

#include <string.h>

namespace fuzz {

namespace {

using wide = unsigned __int128;
constexpr wide address_space = wide(1) << 64;

// The cast comes before the addition, so a size near 2^64 cannot wrap; 4097 bytes give 2 pages, 0
// bytes give 0.
wide page_count(uint64_t size) { return (wide(size) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

wide raised(uint64_t alignment) { return alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment; }

// The descriptor's end, or 0 when it is no free memory of `pages` pages.
wide free_end(const model_descriptor &d, wide pages)
{
    wide end = wide(d.start) + wide(d.pages) * EFI_PAGE_SIZE;
    if (d.type != EfiConventionalMemory || wide(d.pages) < pages || end >= address_space)
        return 0;
    return end;
}

} // namespace

std::vector<model_descriptor> model_descriptors(const std::vector<uint8_t> &map, uint64_t stride)
{
    std::vector<model_descriptor> out;
    if (stride == 0)
        return out;
    // A 128-bit offset keeps a huge stride from wrapping back into the map.
    for (wide at = 0; at + sizeof(efi_memory_descriptor) <= map.size(); at += stride) {
        efi_memory_descriptor d;
        memcpy(&d, map.data() + uint64_t(at), sizeof d);
        out.push_back({d.Type, d.PhysicalStart, d.NumberOfPages});
    }
    return out;
}

page_model model_alloc_low(const std::vector<model_descriptor> &map, uint64_t size,
                           uint64_t alignment, uint64_t minimum, const refusal_model &refused)
{
    page_model m;
    wide pages = page_count(size), align = raised(alignment);
    for (const model_descriptor &d : map) {
        wide end = free_end(d, pages);
        if (end == 0)
            continue;
        wide start = d.start > minimum ? d.start : minimum;
        // Rounding up turns 8 into the first nonzero multiple: 4096 for page alignment.
        if (start == 0)
            start = 8;
        start = (start + align - 1) / align * align;
        // Alignment may have used up the room that free_end counted.
        if (start + size > end)
            continue;
        m.attempts.push_back({uint64_t(start), uint64_t(pages)});
        if (!refused(m.attempts.size() - 1)) {
            m.status = EFI_SUCCESS;
            m.address = uint64_t(start);
            break;
        }
    }
    return m;
}

page_model model_alloc_high(const std::vector<model_descriptor> &map, uint64_t size,
                            uint64_t alignment, uint64_t maximum, const refusal_model &refused)
{
    page_model m;
    wide pages = page_count(size), align = raised(alignment);
    for (wide limit = maximum;;) {
        wide best = 0;
        for (const model_descriptor &d : map) {
            wide end = free_end(d, pages);
            if (end == 0)
                continue;
            if (end > limit)
                end = limit;
            // Also keeps `end - size` below from wrapping when `limit` has cut `end` short.
            if (wide(d.start) + size > end)
                continue;
            // With end 0x9800, size 0x1400 and alignment 0x1000, 0x8400 rounds down to 0x8000,
            // which may lie below the descriptor's start.
            wide place = (end - size) / align * align;
            if (place >= d.start && place != 0 && place > best)
                best = place;
        }
        if (best == 0)
            return m;
        m.attempts.push_back({uint64_t(best), uint64_t(pages)});
        if (!refused(m.attempts.size() - 1)) {
            m.status = EFI_SUCCESS;
            m.address = uint64_t(best);
            return m;
        }
        limit = best;
    }
}

} // namespace fuzz
