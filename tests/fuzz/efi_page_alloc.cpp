// The EFI stub's page allocators, efi_alloc_lowmem and efi_alloc_highmem,
// on the fuzz firmware against the plain model of page_model.h: the status,
// the address handed out (and none written on a failure), every
// AllocatePages call in order (so each place the firmware refuses is
// followed by the model's next one), the pages left allocated, and the
// memory map's buffer given back. The firmware may refuse AllocatePages,
// AllocatePool and GetMemoryMap calls by the input's choice; a refused read
// of the map is the allocator's status.
//
// Input: a mode byte (bit 0: highmem, else lowmem; bits 1-2: the descriptor
// size, 40, 48, 24 or 56; bits 3-5: the refusal status), the alignment
// (bit 6: 0, else 2 to the power of its low 6 bits), the size (16-bit
// mantissa, shift), the limit (minimum or maximum: a selector byte and a
// shift), the AllocatePages refusal mask, the AllocatePool (low 4 bits) and
// GetMemoryMap (high 4 bits) refusal masks, then 4 bytes a descriptor:
// type, the gap before it, pages (16 bits).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "efi-stub/efi_memory.h"
#include "fuzz_firmware.h"
#include "fuzz_support.h"
#include "page_model.h"

namespace {

constexpr size_t header_bytes = 10;
constexpr uint64_t descriptor_bytes = sizeof(efi_memory_descriptor);
constexpr uint64_t sentinel = 0x5EB7'1A11'0CA7'ED00;
constexpr uint64_t top = ~0ull & ~(EFI_PAGE_SIZE - 1);   // the last page's address

// Limits of interest for either allocator: 0, the 2 GiB and 4 GiB lines, the
// kernel's 16 MiB, the top of the address space.
uint64_t limit(uint8_t selector, uint8_t shift, bool high)
{
    static const uint64_t special[] = {0,          0x7FFFFFFF,       0xFFFFFFFF, 0x100000000,
                                       0x1000000,  ~0ull - 0x1000,   top,        ~0ull};
    if (selector == 0)
        return high ? ~0ull : 0;
    if (selector < 8)
        return special[selector];
    return uint64_t(selector) << (shift % 57);
}

// The descriptors of the input, at page-aligned addresses: a gap below 0x7F
// is that many pages after the previous end, 0x7F starts again at address
// 0 (maps need not be sorted), 0x80-0xBF skips that many MiB less 0x7F,
// 0xC0-0xEF places it just below 4 GiB, 0xF0-0xFF near the top of the
// address space. Pages from 0xFFF0 up are 2^36 to 2^51.
std::vector<uint8_t> build_map(const uint8_t *data, size_t count, uint32_t stride)
{
    std::vector<uint8_t> map;
    uint64_t next = 0x1000;
    for (size_t k = 0; k < count; k++) {
        const uint8_t *b = data + 4 * k;
        efi_memory_descriptor d{};
        d.Type = b[0] < 0xC0 ? EfiConventionalMemory : b[0] % 16;
        uint8_t gap = b[1];
        if (gap < 0x7F)
            next += uint64_t(gap) * EFI_PAGE_SIZE;
        else if (gap == 0x7F)
            next = 0;
        else if (gap < 0xC0)
            next += uint64_t(gap - 0x7F) << 20;
        else if (gap < 0xF0)
            next = 0x100000000 - (uint64_t(gap - 0xBF) << 12);
        else
            next = top - (uint64_t(0xFF - gap) << 32);
        uint16_t pages = uint16_t(b[2] | b[3] << 8);
        d.PhysicalStart = next;
        d.NumberOfPages = pages >= 0xFFF0 ? uint64_t(1) << (pages - 0xFFF0 + 36) : pages;
        d.Attribute = 0xF;
        next += d.NumberOfPages * EFI_PAGE_SIZE;
        size_t at = map.size();
        map.resize(at + stride, 0x5A);
        memcpy(map.data() + at, &d, stride < descriptor_bytes ? stride : descriptor_bytes);
    }
    return map;
}

// What reading the map gives: the refusal of a pool block or of
// GetMemoryMap, or success. The first buffer holds 33 descriptors of 40
// bytes; a larger map takes a second one.
efi_status model_map_read(const fuzz::firmware &f, size_t map_size)
{
    for (uint32_t call = 0;; call++) {
        if (f.refuse[int(fuzz::service::allocate_pool)] >> call & 1)
            return f.refusal;
        if (f.refuse[int(fuzz::service::get_memory_map)] >> call & 1)
            return f.refusal;
        if (call > 0 || map_size <= 33 * descriptor_bytes)
            return EFI_SUCCESS;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_bytes)
        return 0;
    bool high = data[0] & 1;
    static const uint32_t strides[] = {40, 48, 24, 56};
    uint32_t stride = strides[data[0] >> 1 & 3];
    static const efi_status refusals[] = {EFI_NOT_FOUND,       EFI_OUT_OF_RESOURCES,
                                          EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
                                          EFI_ACCESS_DENIED,   EFI_UNSUPPORTED,
                                          EFI_NOT_READY,       EFI_ABORTED};
    uint64_t alignment = data[1] & 0x40 ? 0 : uint64_t(1) << (data[1] & 63);
    uint64_t bytes = uint64_t(data[2] | data[3] << 8) << (data[4] % 64);
    if (bytes == 0)
        bytes = 1;   // callers never ask for nothing
    uint64_t bound = limit(data[5], data[6], high);

    fuzz::firmware &f = fuzz::firmware_reset();
    f.refusal = refusals[data[0] >> 3 & 7];
    f.refuse[int(fuzz::service::allocate_pages)] = data[7];
    f.refuse[int(fuzz::service::allocate_pool)] = data[8] & 15;
    f.refuse[int(fuzz::service::get_memory_map)] = data[8] >> 4;
    f.descriptor_size = stride;
    f.map = build_map(data + header_bytes, (size - header_bytes) / 4, stride);

    fuzz::page_model m;
    efi_status read = model_map_read(f, f.map.size());
    if (read != EFI_SUCCESS) {
        m.status = read;
    } else {
        std::vector<fuzz::model_descriptor> map = fuzz::model_descriptors(f.map, stride);
        uint32_t mask = data[7];
        auto refused = [mask](size_t k) { return k < 32 && (mask >> k & 1); };
        m = high ? fuzz::model_alloc_high(map, bytes, alignment, bound, refused)
                 : fuzz::model_alloc_low(map, bytes, alignment, bound, refused);
    }

    uint64_t address = sentinel;
    efi_status status = high ? efi_alloc_highmem(f.system_table, bytes, alignment, &address, bound)
                             : efi_alloc_lowmem(f.system_table, bytes, alignment, &address, bound);

    fuzz::require(f.pool.empty(), "the memory map's buffer is not given back");
    if (status == EFI_SUCCESS) {
        uint64_t align = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
        fuzz::require(address != 0 && address % align == 0, "an address 0 or not aligned");
        fuzz::require(high ? bytes <= bound && address <= bound - bytes : address >= bound,
                      "an address beyond the limit");
    }
    fuzz::require(status == m.status, "the allocator's status disagrees with the model");
    fuzz::require(f.page_requests == m.attempts,
                  "the places asked of the firmware disagree with the model");
    if (status == EFI_SUCCESS) {
        fuzz::require(address == m.address, "the address disagrees with the model");
        fuzz::require(f.pages.size() == 1 && f.pages.begin()->first == address &&
                          f.pages.begin()->second == efi_page_count(bytes),
                      "the pages allocated are not the ones handed out");
    } else {
        fuzz::require(address == sentinel, "an address written although the allocation failed");
        fuzz::require(f.pages.empty(), "pages left allocated by a failed allocation");
    }
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    // mode, alignment, size (mantissa, shift), limit (selector, shift),
    // refusal masks, descriptors.
    auto input = [](uint8_t mode, uint8_t alignment, uint16_t mantissa, uint8_t shift,
                    uint8_t selector, uint8_t limit_shift, uint8_t page_refusals,
                    uint8_t other_refusals, std::vector<uint8_t> descriptors) {
        bytes b = {mode,     alignment,   uint8_t(mantissa), uint8_t(mantissa >> 8),
                   shift,    selector,    limit_shift,       page_refusals,
                   other_refusals, 0};
        b.insert(b.end(), descriptors.begin(), descriptors.end());
        return b;
    };
    // Like a PC's: low memory, a hole, conventional memory to 2 GiB with
    // reserved islands, a region just below 4 GiB, memory above 4 GiB.
    std::vector<uint8_t> pc = {0x00, 0x00, 0x9F, 0x00,   // 0x1000, 159 pages
                               0xC5, 0x60, 0x00, 0x01,   // reserved
                               0x00, 0x80, 0x00, 0x40,   // 1 MiB on, 64 MiB
                               0xC3, 0x00, 0x10, 0x00,   // reserved
                               0x00, 0x00, 0x00, 0x80,   // 128 MiB
                               0x00, 0xC8, 0x00, 0x08,   // below 4 GiB
                               0x00, 0x00, 0x00, 0x40,   // from 4 GiB
                               0x00, 0xFC, 0xF0, 0xFF};  // near the top
    // Out of address order, and a region at address 0.
    std::vector<uint8_t> unsorted = {0x00, 0x90, 0x00, 0x04, 0x00, 0x7F, 0x10, 0x00,
                                     0x00, 0x05, 0x02, 0x00, 0xC1, 0x00, 0x01, 0x00};
    // Small regions, exactly of the size asked for and one page short.
    std::vector<uint8_t> tight = {0x00, 0x03, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00,
                                  0x00, 0x01, 0x03, 0x00, 0xC1, 0x01, 0x02, 0x00};
    std::vector<uint8_t> many;
    for (int i = 0; i < 40; i++)
        many.insert(many.end(), {uint8_t(i % 3 ? 0 : 0xC2), uint8_t(i % 5), uint8_t(1 + i % 4), 0});
    return {
        input(0, 0, 1, 12, 0, 0, 0, 0, pc),              // low, 4 KiB
        input(0, 21, 0x50, 16, 4, 0, 0, 0, pc),          // low, 2 MiB aligned, from 16 MiB
        input(0, 3, 0x1001, 0, 0, 0, 1, 0, unsorted),    // low, 4097 bytes, first refused
        input(1, 12, 0x10, 12, 1, 0, 0, 0, pc),          // high, below 2 GiB
        input(1, 12, 0x800, 0, 2, 0, 3, 0, pc),          // high, below 4 GiB, two refused
        input(1, 0, 0x3000, 4, 0, 0, 0, 0, pc),          // high, anywhere
        input(1, 40, 0x200, 12, 6, 0, 0, 0, pc),         // high, 1 TiB aligned
        input(3, 12, 0x2000, 0, 3, 0, 0x55, 0, tight),   // high, every other place refused
        input(2, 0, 0x1000, 0, 0, 0, 0, 0, tight),       // low, stride 48
        input(4, 13, 0x1, 0, 5, 0, 0, 0, unsorted),      // low, stride 24, from near the top
        input(6, 0, 0x100, 4, 0, 0, 0, 0x11, many),      // low, stride 56, pool and map refused
        input(0x19, 12, 0x10, 12, 3, 0, 0xFF, 0x20, many), // high, a second map read refused
        input(0, 0x3F, 1, 0, 7, 0, 0, 0, unsorted),      // alignment 2^63
    };
}

} // namespace fuzz
