// A small 64-bit UEFI firmware of host memory for the EFI stub's fuzz
// targets: pool allocations are exact heap blocks (so the sanitizer sees
// every byte past one), the memory map is whatever the target sets, and a
// volume serves files from a table. The host tests' fake firmware keeps its
// memory at a fixed address inside AddressSanitizer's shadow gap, so it
// cannot serve here.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "efi-stub/efi_types.h"

namespace fuzz {

// The services a target can have refuse a call.
enum class service {
    handle_protocol,
    open_volume,
    open,
    get_info,
    read,
    allocate_pool,
    allocate_pages,
    get_memory_map,
};
constexpr int service_count = 8;

// What a refused Read does: fails with the refusal status, or "succeeds"
// with 0 bytes, or claims one byte more than it was asked for.
enum class bad_read { fails, reads_nothing, claims_more };

struct firmware {
    // What GetMemoryMap reports, as raw bytes, and its descriptor size.
    std::vector<uint8_t> map;
    uint64_t descriptor_size = sizeof(efi_memory_descriptor);
    uint64_t map_key = 1;
    // ExitBootServices refuses this many calls before it succeeds.
    uint32_t exit_refusals = 0;
    bool exited = false;
    // Called before each GetMemoryMap answer (a target may grow the map).
    void (*on_get_memory_map)(firmware &) = nullptr;

    // The volume's files by their UTF-16 path, and the paths Open was given.
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::vector<std::u16string> opened;
    int open_files = 0;   // handles not yet closed, the root included

    // Live pool blocks and their sizes.
    std::map<uint64_t, uint64_t> pool;
    uint64_t system_table = 0;

    // Call k (from 0) of a service is refused when bit k of its mask is
    // set, with `refusal` as its status; `calls` counts each service's calls.
    uint32_t refuse[service_count] = {};
    uint32_t calls[service_count] = {};
    efi_status refusal = EFI_DEVICE_ERROR;
    // A refused size query of GetInfo answers EFI_SUCCESS instead.
    bool info_size_succeeds = false;
    bad_read refused_read = bad_read::fails;
    // Bytes that one Read gives at most (a firmware may read less), and
    // what each Read asked for.
    uint64_t read_cap = ~0ull;
    std::vector<uint64_t> read_asks;

    // Live page allocations (address, pages), and every AllocatePages call
    // in order, granted or not.
    std::map<uint64_t, uint64_t> pages;
    struct page_request {
        uint64_t address, pages;
        bool operator==(const page_request &) const = default;
    };
    std::vector<page_request> page_requests;
};

// Counts a call of `s`; true when the input has it refused.
bool refused(service s);

// The firmware, set afresh (no map, no files; the pool of the previous run
// freed) with the stub's 64-bit service table filled from it.
firmware &firmware_reset();
firmware &current_firmware();

// An EFI_LOADED_IMAGE_PROTOCOL (x64) on the image handle whose device holds
// the volume, with the given load options.
uint64_t firmware_loaded_image(uint64_t load_options, uint32_t load_options_size);

// A region of `pages` free pages of host memory (page-aligned, filled with
// `fill`), as a conventional-memory descriptor appended to the map.
uint8_t *firmware_free_region(uint64_t pages, uint8_t fill);

} // namespace fuzz
