/*
 * Plays UEFI boot services and a file volume in host memory. firmware_reset lays out the tables in
 * zeroed blocks and writes the addresses of the local functions into them, and efi_call_gate64
 * turns such an address back into a call. The service functions share one signature of five 64-bit
 * words, used or not. They work on the one `state`, where a target sets the map, the files and the
 * refusals beforehand and reads the outcome afterwards. A run starts with firmware_reset; what
 * firmware_loaded_image and firmware_free_region then add lasts until the next reset.
 */
#include "fuzz_firmware.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "efi-stub/efi_services.h"
#include "fuzz_support.h"

namespace fuzz {

namespace {

using function = efi_status (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Never destroyed, so that what the last run left stays reachable for the
// leak check at exit.
firmware &state = *new firmware;
// The fixed structures of one run and the free regions, freed at the next.
std::vector<void *> &blocks = *new std::vector<void *>;

constexpr uint64_t file_info_size = 0x50;
constexpr efi_member fs_OpenVolume = {0x08, 0x08};

// Returns zeroed memory, so table members that are not set read as 0. It is registered in `blocks`
// and stays valid until the next firmware_reset.
uint64_t block(uint64_t size)
{
    void *p = calloc(1, size);
    blocks.push_back(p);
    return reinterpret_cast<uintptr_t>(p);
}

// Writes a full eight bytes at the member's x64 offset, so it does not suit narrower fields.
void put(uint64_t base, efi_member member, uint64_t value)
{
    memcpy(reinterpret_cast<void *>(base + member.x64), &value, 8);
}

uint64_t entry(function f) { return reinterpret_cast<uintptr_t>(f); }

bool same_guid(uint64_t address, const efi_guid &guid)
{
    return memcmp(reinterpret_cast<const void *>(address), &guid, sizeof guid) == 0;
}

void store(uint64_t address, uint64_t value)
{
    memcpy(reinterpret_cast<void *>(address), &value, 8);
}
uint64_t load(uint64_t address)
{
    uint64_t value;
    memcpy(&value, reinterpret_cast<const void *>(address), 8);
    return value;
}

efi_status allocate_pool(uint64_t type, uint64_t size, uint64_t buffer, uint64_t, uint64_t)
{
    require(type == EfiLoaderData, "AllocatePool of another type than EfiLoaderData");
    if (refused(service::allocate_pool))
        return state.refusal;
    // A request for 0 bytes still gets a real block, with an address of its own to key `pool`.
    void *p = malloc(size ? size : 1);
    require(p != nullptr, "harness: out of memory");
    // Pool memory is not cleared: what the stub relies on it must write.
    memset(p, 0xA5, size);
    state.pool[reinterpret_cast<uintptr_t>(p)] = size;
    store(buffer, reinterpret_cast<uintptr_t>(p));
    return EFI_SUCCESS;
}

efi_status free_pool(uint64_t buffer, uint64_t, uint64_t, uint64_t, uint64_t)
{
    // The erase comes before the free, so an unknown or already freed address stops the run here
    // and never reaches free().
    require(state.pool.erase(buffer) == 1, "FreePool of a block that is not in the pool");
    free(reinterpret_cast<void *>(buffer));
    return EFI_SUCCESS;
}

// Compares half-open ranges of page numbers, so neighbours do not collide. With 4 pages held at
// 0x10000 (pages 16 to 19), a request at 0x14000 starts at page 20, and 20 < 16 + 4 is false.
bool overlaps_allocation(uint64_t start, uint64_t pages)
{
    for (const auto &[address, count] : state.pages)
        if (start / EFI_PAGE_SIZE < address / EFI_PAGE_SIZE + count &&
            address / EFI_PAGE_SIZE < start / EFI_PAGE_SIZE + pages)
            return true;
    return false;
}

// The stub names the address itself (AllocateAddress): any place in a
// conventional descriptor of the map that no allocation holds will do.
efi_status allocate_pages(uint64_t type, uint64_t memory_type, uint64_t pages, uint64_t memory,
                          uint64_t)
{
    require(type == AllocateAddress, "AllocatePages other than AllocateAddress");
    require(memory_type == EfiLoaderData, "AllocatePages of another type than EfiLoaderData");
    uint64_t start = load(memory);
    state.page_requests.push_back({start, pages});
    if (refused(service::allocate_pages))
        return state.refusal;
    if (start % EFI_PAGE_SIZE != 0 || overlaps_allocation(start, pages))
        return EFI_NOT_FOUND;
    for (size_t at = 0; at + sizeof(efi_memory_descriptor) <= state.map.size();
         at += state.descriptor_size) {
        efi_memory_descriptor d;
        memcpy(&d, state.map.data() + at, sizeof d);
        // Testing `pages` against NumberOfPages first keeps the subtraction below from wrapping.
        // For 16 free pages at 0x100000, 4 pages at 0x10C000 fit (offset 12 <= 16 - 4), while at
        // 0x10D000 the offset 13 is too far.
        if (d.Type == EfiConventionalMemory && start >= d.PhysicalStart &&
            pages <= d.NumberOfPages &&
            (start - d.PhysicalStart) / EFI_PAGE_SIZE <= d.NumberOfPages - pages) {
            state.pages[start] = pages;
            return EFI_SUCCESS;
        }
        // A descriptor size of 0 would never advance `at`, so the search ends after the first
        // descriptor.
        if (state.descriptor_size == 0)
            break;
    }
    return EFI_NOT_FOUND;
}

// Takes back whole allocations only, by their exact start and count. Just the record goes; the
// host memory behind the pages belongs to `blocks` and stays readable.
efi_status free_pages(uint64_t address, uint64_t pages, uint64_t, uint64_t, uint64_t)
{
    auto it = state.pages.find(address);
    require(it != state.pages.end() && it->second == pages,
            "FreePages of pages that are not one allocation");
    state.pages.erase(it);
    return EFI_SUCCESS;
}

efi_status get_memory_map(uint64_t size, uint64_t buffer, uint64_t key, uint64_t descriptor_size,
                          uint64_t version)
{
    // Runs before the map's size is looked at, so descriptors added by the hook count in this very
    // answer. It also runs for a call that is then refused.
    if (state.on_get_memory_map)
        state.on_get_memory_map(state);
    if (refused(service::get_memory_map))
        return state.refusal;
    uint64_t room = load(size);
    // Both sizes are stored before the room is judged, so a caller whose buffer is too small
    // learns how much to allocate. The key and version are written on success only.
    store(size, state.map.size());
    store(descriptor_size, state.descriptor_size);
    if (room < state.map.size())
        return EFI_BUFFER_TOO_SMALL;
    if (!state.map.empty())
        memcpy(reinterpret_cast<void *>(buffer), state.map.data(), state.map.size());
    store(key, state.map_key);
    // The version is a 32-bit field: storing eight bytes would overwrite what the caller keeps
    // behind it.
    uint32_t one = 1;
    memcpy(reinterpret_cast<void *>(version), &one, 4);
    return EFI_SUCCESS;
}

efi_status exit_boot_services(uint64_t, uint64_t key, uint64_t, uint64_t, uint64_t)
{
    // A planned refusal applies even when the key is right: with exit_refusals at 1, the first
    // call fails and the second succeeds if its key is current. A stale key alone leaves the count
    // at 0, where a decrement would wrap.
    if (state.exit_refusals > 0 || key != state.map_key) {
        if (state.exit_refusals > 0)
            state.exit_refusals--;
        return EFI_INVALID_PARAMETER;
    }
    state.exited = true;
    return EFI_SUCCESS;
}

efi_status output_string(uint64_t, uint64_t text, uint64_t, uint64_t, uint64_t)
{
    // The text is read to its 0, as firmware would.
    for (const char16_t *p = reinterpret_cast<const char16_t *>(text); *p; p++) {
    }
    return EFI_SUCCESS;
}

// The volume: the root directory and each open file are an interface of
// their own; a file's is followed by its path's key and read position.
struct open_file {
    // Must stay first: the address handed out as the interface is cast back to open_file by the
    // calls on it.
    uint8_t interface[0x48];
    const std::vector<uint8_t> *data;
    uint64_t position;
};

efi_status file_close(uint64_t file, uint64_t, uint64_t, uint64_t, uint64_t);
efi_status file_open(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
efi_status file_read(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
efi_status file_get_info(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// The zeroed block starts the position at 0. `data` points into `state.files`, whose map nodes
// stay put when others are added, but the entry must not be erased while the file is in use. Null
// stands for the root directory.
uint64_t new_file(const std::vector<uint8_t> *data)
{
    open_file *f = reinterpret_cast<open_file *>(block(sizeof(open_file)));
    uint64_t address = reinterpret_cast<uintptr_t>(f);
    put(address, efi_file_members::Open, entry(file_open));
    put(address, efi_file_members::Close, entry(file_close));
    put(address, efi_file_members::Read, entry(file_read));
    put(address, efi_file_members::GetInfo, entry(file_get_info));
    f->data = data;
    state.open_files++;
    return address;
}

// The directory handle is ignored, so a path must match a key of `files` exactly. Each path is
// recorded before the refusal and the lookup, so `opened` also lists failed attempts.
efi_status file_open(uint64_t, uint64_t handle, uint64_t name, uint64_t mode, uint64_t)
{
    require(mode == 1, "Open with a mode other than read");
    std::u16string path(reinterpret_cast<const char16_t *>(name));
    state.opened.push_back(path);
    if (refused(service::open))
        return state.refusal;
    auto it = state.files.find(path);
    if (it == state.files.end())
        return EFI_NOT_FOUND;
    store(handle, new_file(&it->second));
    return EFI_SUCCESS;
}

efi_status file_close(uint64_t file, uint64_t, uint64_t, uint64_t, uint64_t)
{
    open_file *f = reinterpret_cast<open_file *>(file);
    // A position of all ones marks a closed file. The block itself is kept until the next reset,
    // so a second close can still read the mark.
    require(f->position != ~0ull, "a file closed twice");
    f->position = ~0ull;
    state.open_files--;
    return EFI_SUCCESS;
}

efi_status file_read(uint64_t file, uint64_t count, uint64_t buffer, uint64_t, uint64_t)
{
    open_file *f = reinterpret_cast<open_file *>(file);
    require(f->data != nullptr, "Read of the root directory");
    uint64_t asked = load(count);
    state.read_asks.push_back(asked);
    bool refuse = refused(service::read);
    if (refuse && state.refused_read == bad_read::fails)
        return state.refusal;
    // Gives the least of what was asked, what is left and read_cap: at position 90 of a 100-byte
    // file, asking 64 with a cap of 4 yields 4. At the end of the file it succeeds with 0 bytes.
    uint64_t left = f->data->size() - f->position;
    uint64_t n = asked < left ? asked : left;
    n = n < state.read_cap ? n : state.read_cap;
    if (refuse && state.refused_read == bad_read::reads_nothing)
        n = 0;
    memcpy(reinterpret_cast<void *>(buffer), f->data->data() + f->position, n);
    f->position += n;
    // For claims_more the bytes copied are still the true `n`; only the count lies, so an ask of
    // 64 is answered with 65.
    store(count, refuse && state.refused_read == bad_read::claims_more ? asked + 1 : n);
    return EFI_SUCCESS;
}

efi_status file_get_info(uint64_t file, uint64_t guid, uint64_t size, uint64_t buffer, uint64_t)
{
    require(same_guid(guid, EFI_FILE_INFO_ID), "GetInfo of another record");
    // A refused call leaves the size word untouched, so with info_size_succeeds the caller sees
    // success but is told no size.
    if (refused(service::get_info))
        return buffer == 0 && state.info_size_succeeds ? EFI_SUCCESS : state.refusal;
    if (load(size) < file_info_size) {
        store(size, file_info_size);
        return EFI_BUFFER_TOO_SMALL;
    }
    // Only the file's length, at offset 8, is written; the rest of the caller's buffer keeps its
    // old contents.
    store(buffer + 8, reinterpret_cast<open_file *>(file)->data->size());
    return EFI_SUCCESS;
}

efi_status open_volume(uint64_t, uint64_t root, uint64_t, uint64_t, uint64_t)
{
    if (refused(service::open_volume))
        return state.refusal;
    store(root, new_file(nullptr));
    return EFI_SUCCESS;
}

// These live outside `state`, so assigning a new firmware does not clear them; firmware_reset sets
// each one itself.
uint64_t image_handle, device_handle, file_system, loaded_image;

efi_status handle_protocol(uint64_t handle, uint64_t guid, uint64_t interface, uint64_t, uint64_t)
{
    if (refused(service::handle_protocol))
        return state.refusal;
    if (handle == image_handle && same_guid(guid, EFI_LOADED_IMAGE_PROTOCOL_GUID) && loaded_image)
        store(interface, loaded_image);
    else if (handle == device_handle && same_guid(guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID))
        store(interface, file_system);
    else
        return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
}

} // namespace

firmware &current_firmware() { return state; }

// Counts the call even when it is granted. A mask of 5 (binary 101) refuses calls 0 and 2; calls
// from 32 on are granted, as the mask has no bit for them and such a shift would be undefined.
bool refused(service s)
{
    uint32_t call = state.calls[int(s)]++;
    return call < 32 && (state.refuse[int(s)] >> call & 1);
}

firmware &firmware_reset()
{
    // Must precede the assignment to `state`, which drops the only record of blocks that were
    // never returned to the pool.
    for (const auto &[address, size] : state.pool)
        free(reinterpret_cast<void *>(address));
    for (void *p : blocks)
        free(p);
    blocks.clear();
    state = firmware{};

    namespace st = efi_system_table_members;
    namespace bs = efi_boot_services_members;
    state.system_table = block(0x100);
    memcpy(reinterpret_cast<void *>(state.system_table), &EFI_SYSTEM_TABLE_SIGNATURE, 8);
    uint64_t services = block(0x200);
    uint64_t con_out = block(0x60);
    put(state.system_table, st::ConOut, con_out);
    put(state.system_table, st::BootServices, services);
    put(con_out, efi_text_output_members::OutputString, entry(output_string));
    put(services, bs::AllocatePool, entry(allocate_pool));
    put(services, bs::FreePool, entry(free_pool));
    put(services, bs::AllocatePages, entry(allocate_pages));
    put(services, bs::FreePages, entry(free_pages));
    put(services, bs::GetMemoryMap, entry(get_memory_map));
    put(services, bs::HandleProtocol, entry(handle_protocol));
    put(services, bs::ExitBootServices, entry(exit_boot_services));
    image_handle = block(16);
    device_handle = block(16);
    file_system = block(0x10);
    put(file_system, fs_OpenVolume, entry(open_volume));
    // Until firmware_loaded_image is called, handle_protocol answers EFI_UNSUPPORTED for the
    // image; the old value would point into a freed block.
    loaded_image = 0;

    efi_service_table *table = &efi_services_64;
    // The gate is the one field carried over when the table is cleared.
    uint64_t gate = table->call_gate;
    memset(table, 0, sizeof *table);
    table->call_gate = gate;
    table->firmware_is_64bit = 1;
    table->ImageHandle = image_handle;
    table->SystemTable = state.system_table;
    efi_entry_services = table;
    efi_active_services = table;
    efi_system_table = state.system_table;
    // Comes last, because the table is filled from the system table and boot services set up
    // above.
    efi_service_table_fill(table);
    return state;
}

// Call it after firmware_reset. The options are passed on by address, not copied, so the caller
// must keep them alive for the run.
uint64_t firmware_loaded_image(uint64_t load_options, uint32_t load_options_size)
{
    namespace li = efi_loaded_image_members;
    loaded_image = block(0x60);
    put(loaded_image, li::DeviceHandle, device_handle);
    memcpy(reinterpret_cast<void *>(loaded_image + li::LoadOptionsSize.x64), &load_options_size, 4);
    put(loaded_image, li::LoadOptions, load_options);
    return loaded_image;
}

uint8_t *firmware_free_region(uint64_t pages, uint8_t fill)
{
    void *p = aligned_alloc(EFI_PAGE_SIZE, pages * EFI_PAGE_SIZE);
    require(p != nullptr, "harness: out of memory");
    blocks.push_back(p);
    memset(p, fill, pages * EFI_PAGE_SIZE);
    efi_memory_descriptor d{};
    d.Type = EfiConventionalMemory;
    d.PhysicalStart = reinterpret_cast<uintptr_t>(p);
    d.NumberOfPages = pages;
    // Records take the descriptor_size in force now, so set that before adding regions. A stride
    // longer than the struct is padded with zeros, a shorter one cuts the struct off.
    std::vector<uint8_t> record(state.descriptor_size, 0);
    memcpy(record.data(), &d, sizeof d < record.size() ? sizeof d : record.size());
    state.map.insert(state.map.end(), record.begin(), record.end());
    return static_cast<uint8_t *>(p);
}

} // namespace fuzz

// The host stand-in of the 64-bit call gate: five words to the function.
extern "C" uint64_t efi_call_gate64(uint64_t function, ...)
{
    va_list args;
    va_start(args, function);
    // Five words are read whatever the service uses, so a caller must pass at least five 64-bit
    // arguments after the function.
    uint64_t w[5];
    for (uint64_t &word : w)
        word = va_arg(args, uint64_t);
    va_end(args);
    return reinterpret_cast<fuzz::function>(function)(w[0], w[1], w[2], w[3], w[4]);
}

// 32-bit firmware does not occur here.
extern "C" uint64_t efi_call_gate32(uint64_t, ...)
{
    fuzz::require(false, "harness: a call through the 32-bit gate");
    return EFI_UNSUPPORTED;
}
