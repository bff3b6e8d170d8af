// A plain model of the EFI stub's page allocators over a memory map, in
// exact arithmetic (no sum wraps): free memory is a descriptor of type
// EfiConventionalMemory whose end fits in 64 bits; alignments below 4096
// are 4096; an allocation is whole pages, asked for at one address.
//   low:  the first free descriptor in map order that holds `pages` pages,
//         at its start (or `minimum`, or 8 for address 0) aligned upwards,
//         when the size fits from there to the descriptor's end; a refused
//         place moves on to the next descriptor.
//   high: the highest aligned place whose `size` bytes end at or below both
//         a descriptor's end and `maximum` (never address 0); a refused
//         place leaves only places that end at or below it.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "efi-stub/efi_types.h"
#include "fuzz_firmware.h"

namespace fuzz {

struct model_descriptor {
    uint32_t type;
    uint64_t start, pages;
};

// The descriptors of a raw map whose 40 bytes lie wholly inside it, one
// every `stride` bytes.
std::vector<model_descriptor> model_descriptors(const std::vector<uint8_t> &map, uint64_t stride);

struct page_model {
    efi_status status = EFI_NOT_FOUND;
    uint64_t address = 0;
    // The AllocatePages calls the allocator makes, in order.
    std::vector<firmware::page_request> attempts;
};

// `refused(k)`: whether the firmware refuses the allocator's call k (from 0).
using refusal_model = std::function<bool(size_t)>;

page_model model_alloc_low(const std::vector<model_descriptor> &map, uint64_t size,
                           uint64_t alignment, uint64_t minimum, const refusal_model &refused);
page_model model_alloc_high(const std::vector<model_descriptor> &map, uint64_t size,
                            uint64_t alignment, uint64_t maximum, const refusal_model &refused);

} // namespace fuzz
