// The firmware memory map into the e820 table, against a plain model: in map
// order, types 0-14 mapped, 15 and above skipped, a descriptor that continues
// the last entry with its type merged into it, entries past 128 in the
// extension record, which must hold 16 + 20 bytes for each descriptor left
// when the 129th entry is due. Any descriptor size and count: only
// descriptors that lie wholly inside the map are read. The map and the
// extension are allocations of their own, exactly as long, and every byte of
// the record outside the table, its count and the setup_data link must stay
// as it was.
//
// Two roads: efi_convert_memory_map alone with the extension the input
// sizes, or exit_boot on the fuzz firmware, whose map may grow at each read
// and which may refuse ExitBootServices.
//
// Input: a mode byte (bit 0: exit_boot; bits 1-2: ExitBootServices
// refusals; bit 3: a smaller extension; bit 4: none; bit 5: a setup_data
// record already there), the descriptor size (10 of 16 bits), the bytes past the
// last whole descriptor, the extension's shortfall (16 bits), the map's
// growth, then 3 bytes a descriptor: type, gap, pages.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <asm/bootparam.h>

#include "efi-stub/efi_exit_boot.h"
#include "fuzz_firmware.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t header = 16;
constexpr uint64_t descriptor_bytes = sizeof(efi_memory_descriptor);

struct model_result {
    bool ok = true;
    std::vector<e820_entry> entries;
};

uint32_t e820_type(uint32_t efi_type)
{
    static const uint8_t types[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};
    return efi_type < 15 ? types[efi_type] : 0;
}

model_result model_convert(const uint8_t *map, uint64_t map_size, uint32_t stride,
                           uint64_t extension_size)
{
    model_result r;
    uint64_t n = 0;
    while (stride != 0 && (n + 1) * stride <= map_size && n * stride + descriptor_bytes <= map_size)
        n++;
    for (uint64_t i = 0; i < n; i++) {
        efi_memory_descriptor d;
        memcpy(&d, map + i * stride, sizeof d);
        uint32_t type = e820_type(d.Type);
        if (type == 0)
            continue;
        uint64_t length = d.NumberOfPages * 4096;
        if (!r.entries.empty()) {
            e820_entry &last = r.entries.back();
            if (last.type == type && last.addr + last.size == d.PhysicalStart) {
                last.size += length;
                continue;
            }
        }
        if (r.entries.size() == E820_MAX_ENTRIES && extension_size < header + 20 * (n - i)) {
            r.ok = false;
            return r;
        }
        r.entries.push_back({d.PhysicalStart, length, type});
    }
    return r;
}

struct map_input {
    uint32_t stride;
    const uint8_t *descriptors;
    size_t count;
    uint64_t next_start = 0x1000;
};

// Descriptor k of the input at the map's end, in a slot of `stride` bytes
// (cut, or padded with junk).
void append_descriptor(std::vector<uint8_t> *map, map_input *in, size_t k)
{
    const uint8_t *b = in->descriptors + 3 * (k % in->count);
    efi_memory_descriptor d{};
    d.Type = b[0] < 0xF0 ? b[0] % 15 : b[0];
    if (b[1] >= 0x80)
        in->next_start += uint64_t(b[1] - 0x7F) << (b[1] >= 0xF0 ? 40 : 12);
    d.PhysicalStart = in->next_start;
    d.NumberOfPages = b[2] == 0xFF ? uint64_t(1) << 52 : b[2];
    d.Attribute = 0xF;
    in->next_start = d.PhysicalStart + d.NumberOfPages * 4096;
    size_t at = map->size();
    map->resize(at + in->stride, 0x5A);
    if (in->stride != 0)
        memcpy(map->data() + at, &d, in->stride < descriptor_bytes ? in->stride : descriptor_bytes);
}

map_input *growing;
uint32_t growth_left;
size_t grown;

void grow(fuzz::firmware &f)
{
    if (growth_left == 0)
        return;
    growth_left--;
    append_descriptor(&f.map, growing, grown++);
    // A changed map has a new key.
    f.map_key++;
}

// Every byte of bp but the e820 table, its count and the setup_data link
// is as in `before`.
bool rest_unchanged(const boot_params &bp, const boot_params &before)
{
    boot_params a = bp, b = before;
    memset(a.e820_map, 0, sizeof a.e820_map);
    memset(b.e820_map, 0, sizeof b.e820_map);
    a.e820_entries = b.e820_entries = 0;
    a.hdr.setup_data = b.hdr.setup_data = 0;
    return memcmp(&a, &b, sizeof a) == 0;
}

void check_table(const boot_params &bp, const model_result &m, uint64_t extension,
                 const setup_data *earlier)
{
    size_t in_table = m.entries.size() < E820_MAX_ENTRIES ? m.entries.size() : E820_MAX_ENTRIES;
    fuzz::require(bp.e820_entries == in_table, "e820_entries disagrees with the model");
    for (size_t i = 0; i < m.entries.size(); i++) {
        const e820_entry &want = m.entries[i];
        e820_entry got;
        if (i < E820_MAX_ENTRIES)
            got = bp.e820_map[i];
        else
            memcpy(&got,
                   reinterpret_cast<const uint8_t *>(extension) + header +
                       20 * (i - E820_MAX_ENTRIES),
                   sizeof got);
        fuzz::require(got.addr == want.addr && got.size == want.size && got.type == want.type,
                      "an e820 entry disagrees with the model");
    }
    uint64_t linked = earlier ? earlier->next : bp.hdr.setup_data;
    if (m.entries.size() > E820_MAX_ENTRIES) {
        setup_data record;
        memcpy(&record, reinterpret_cast<const void *>(extension), sizeof record);
        fuzz::require(record.next == 0 && record.type == 1 &&
                          record.len == 20 * (m.entries.size() - E820_MAX_ENTRIES) &&
                          linked == extension,
                      "the extension record disagrees with the model");
    } else {
        fuzz::require(linked == 0, "an extension linked that is not needed");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8 + 3)
        return 0;
    uint8_t mode = data[0];
    bool through_exit = mode & 1;
    uint32_t refusals = (mode >> 1) & 3;
    // Strides up to 1023 bytes: wider ones only make the map larger.
    map_input in{uint32_t(data[1] | data[2] << 8) & 0x3FF, data + 8, (size - 8) / 3};
    uint32_t tail = in.stride ? data[3] % in.stride : data[3];
    uint32_t shortfall = data[4] | data[5] << 8;

    std::vector<uint8_t> map;
    for (size_t k = 0; k < in.count; k++)
        append_descriptor(&map, &in, k);
    map.resize(map.size() + tail, 0x5A);

    boot_params *bp = static_cast<boot_params *>(calloc(1, sizeof(boot_params)));
    setup_data *earlier = nullptr;
    if (mode & 0x20) {
        earlier = static_cast<setup_data *>(calloc(1, sizeof(setup_data)));
        earlier->type = 3;
        bp->hdr.setup_data = reinterpret_cast<uintptr_t>(earlier);
    }
    boot_params before = *bp;

    if (!through_exit) {
        uint8_t *exact = static_cast<uint8_t *>(malloc(map.size()));
        if (!map.empty())
            memcpy(exact, map.data(), map.size());
        uint64_t n = in.stride ? map.size() / in.stride : 0;
        uint64_t worst = header + 20 * (n > E820_MAX_ENTRIES ? n - E820_MAX_ENTRIES : 0);
        uint64_t extension_size = mode & 0x10 ? 0
                                  : mode & 8  ? (worst > shortfall ? worst - shortfall : 0)
                                              : worst;
        uint8_t *extension = mode & 0x10 ? nullptr : static_cast<uint8_t *>(malloc(extension_size));
        efi_info &e = bp->efi_info;
        e.efi_memmap = uint32_t(reinterpret_cast<uintptr_t>(exact));
        e.efi_memmap_hi = uint32_t(reinterpret_cast<uintptr_t>(exact) >> 32);
        e.efi_memmap_size = uint32_t(map.size());
        e.efi_memdesc_size = in.stride;
        before = *bp;

        model_result m = model_convert(exact, map.size(), in.stride, extension_size);
        bool ok =
            efi_convert_memory_map(bp, reinterpret_cast<uintptr_t>(extension), extension_size);
        fuzz::require(ok == m.ok, "efi_convert_memory_map's result disagrees with the model");
        fuzz::require(rest_unchanged(*bp, before),
                      "a byte of the record outside the e820 table changed");
        if (ok)
            check_table(*bp, m, reinterpret_cast<uintptr_t>(extension), earlier);
        free(extension);
        free(exact);
    } else {
        fuzz::firmware &f = fuzz::firmware_reset();
        f.map = map;
        f.descriptor_size = in.stride;
        f.exit_refusals = refusals;
        growing = &in;
        growth_left = data[6] % 8;
        grown = 0;
        f.on_get_memory_map = grow;
        efi_exit_result r = exit_boot(bp, 1, f.system_table, true);
        fuzz::require(r == (refusals <= 1 ? efi_exit_result::done : efi_exit_result::failed),
                      "exit_boot's result disagrees with the firmware");
        if (r == efi_exit_result::done) {
            const efi_info &e = bp->efi_info;
            uint64_t final_map = uint64_t(e.efi_memmap_hi) << 32 | e.efi_memmap;
            fuzz::require(f.pool.count(final_map) == 1 && e.efi_memmap_size == f.map.size() &&
                              e.efi_memdesc_size == in.stride && e.efi_memdesc_version == 1 &&
                              e.efi_loader_signature == 0x34364C45u &&
                              (f.map.empty() ||
                               memcmp(reinterpret_cast<const void *>(final_map), f.map.data(),
                                      f.map.size()) == 0),
                          "efi_info does not describe the final map");
            fuzz::require(bp->alt_mem_k == 0x8000, "alt_mem_k");
            // The stub sized the extension for the map it left with.
            model_result m = model_convert(f.map.data(), f.map.size(), in.stride, ~0ull);
            uint64_t extension = earlier ? earlier->next : bp->hdr.setup_data;
            if (m.entries.size() > E820_MAX_ENTRIES)
                fuzz::require(f.pool.count(extension) == 1 &&
                                  f.pool[extension] >=
                                      header + 20 * (m.entries.size() - E820_MAX_ENTRIES),
                              "the extension is not a pool block that holds the entries");
            check_table(*bp, m, extension, earlier);
        }
    }
    free(earlier);
    free(bp);
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    auto input = [](uint8_t mode, uint16_t stride, std::vector<uint8_t> descriptors,
                    uint8_t tail = 0, uint16_t shortfall = 0, uint8_t growth = 3) {
        bytes b = {mode, uint8_t(stride), uint8_t(stride >> 8), tail, uint8_t(shortfall),
                   uint8_t(shortfall >> 8), growth, 0};
        b.insert(b.end(), descriptors.begin(), descriptors.end());
        return b;
    };
    // n descriptors of alternating types, none merging with the one before.
    auto alternating = [](int n) {
        std::vector<uint8_t> d;
        for (int i = 0; i < n; i++)
            d.insert(d.end(), {uint8_t(i % 2 ? 7 : 9), 0, 1});
        return d;
    };
    std::vector<uint8_t> merging;
    for (int i = 0; i < 150; i++)
        merging.insert(merging.end(), {uint8_t(i % 2 ? 7 : 4), 0, 2});
    std::vector<uint8_t> mixed = {7, 0, 16, 4, 0, 1, 1, 0, 2, 5, 0x90, 1, 11, 0, 1, 14, 0, 4,
                                  15, 0, 1, 0xF5, 0, 1, 8, 0x81, 3, 3, 0xFF, 0xFF};
    return {
        input(0, 48, mixed),      input(1, 48, mixed),  input(0, 40, alternating(200)),
        input(1, 48, alternating(200)), input(8, 48, alternating(200)), input(0x21, 40, merging),
        input(3, 40, mixed),      input(0, 24, mixed),  input(0x10, 56, alternating(200)),
        // Maps a few bytes short of one more whole descriptor, round the
        // 128 entries of the table: the partial slot is no descriptor, and
        // the extension is sized for the whole ones (on the exit road also
        // with a map that stays as it is, or grows past the table).
        input(0, 40, alternating(129), 39),  input(0, 48, alternating(130), 44),
        input(1, 48, alternating(130), 47, 0, 0), input(1, 40, alternating(131), 36),
        input(0, 24, alternating(130), 23),  input(1, 24, alternating(130), 20, 0, 0),
        input(0, 40, alternating(128), 38),  input(1, 56, alternating(128), 50, 0, 1),
        input(1, 40, alternating(129), 0, 0, 0),
        // Extensions a few bytes short of the entries left.
        input(8, 40, alternating(130), 37, 1), input(8, 48, alternating(131), 0, 20),
        input(8, 40, alternating(129), 0, 4),   input(8, 24, alternating(130), 0, 20),
        input(8, 32, alternating(131), 5, 20),
    };
}

} // namespace fuzz
