/*
 * Plays UEFI firmware to the EFI stub inside a host process: one global state holds the memory
 * map, the pool, the protocols and a log of calls, and functions with the firmware's argument
 * order act on it. efi_reset comes first, because it discards the old state, builds the system and
 * boot services tables at a fixed low address and points the stub's service table at them; tests
 * then add regions, adapters, volumes and files. The stub's calls enter through the two gates at
 * the end. A boot service logs the call, returns a scripted status if one is queued, and otherwise
 * does its work.
 */
#include "fake_efi.h"

#include "efi-stub/efi_relocate.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

// The one firmware instance, handed out by efi(). efi_reset assigns a new value to it, so
// references to the object itself survive a reset while pointers into its containers do not.
efi_firmware firmware;

// Maps the arena on the first call and returns the same memory afterwards. Only efi_reset calls
// it, so a reset must have run before efi_alloc hands out addresses.
uint8_t *arena()
{
    static uint8_t *memory = [] {
        void *p = mmap(reinterpret_cast<void *>(efi_arena_base), efi_arena_size,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        // Comparing with the wanted address catches both a failed mmap and a system that does not
        // know MAP_FIXED_NOREPLACE, takes the address as a hint and maps elsewhere.
        if (p != reinterpret_cast<void *>(efi_arena_base)) {
            std::fprintf(stderr, "fake firmware: cannot map its memory at %#llx\n",
                         static_cast<unsigned long long>(efi_arena_base));
            // The list of the process's mappings shows what already occupies the range.
            if (FILE *maps = std::fopen("/proc/self/maps", "r")) {
                char line[256];
                while (std::fgets(line, sizeof(line), maps))
                    std::fputs(line, stderr);
                std::fclose(maps);
            }
            std::abort();
        }
        return static_cast<uint8_t *>(p);
    }();
    return memory;
}

// Firmware addresses are plain host pointers kept as integers, so no translation is needed.
uint8_t *at(uint64_t address) { return reinterpret_cast<uint8_t *>(address); }

// Size of a native firmware word (UINTN, pointer or handle) in the layout now being played; it
// follows is_64bit at the time of the call.
uint64_t uintn_size() { return firmware.is_64bit ? 8 : 4; }

// Turns [start, start + pages) of the region at index i into `type`.
void carve(size_t i, uint64_t start, uint64_t pages, uint32_t type)
{
    // A copy, because the erase below destroys the entry. The range must lie wholly inside this
    // region; callers make sure of it, either through region_holding or by choosing the range from
    // the entry itself.
    efi_memory_descriptor region = firmware.map[i];
    uint64_t end = start + pages * EFI_PAGE_SIZE;
    uint64_t region_end = region.PhysicalStart + region.NumberOfPages * EFI_PAGE_SIZE;
    std::vector<efi_memory_descriptor> parts;
    // Up to three entries replace the old one. Carving 4 pages at 0x104000 out of 16 pages at
    // 0x100000 gives 4 pages at 0x100000, the 4 wanted ones, and 8 pages at 0x108000. Empty ends
    // are left out. Neighbours of equal type are not joined again, so pages freed in pieces stay
    // in separate entries.
    if (start > region.PhysicalStart) {
        efi_memory_descriptor before = region;
        before.NumberOfPages = (start - region.PhysicalStart) / EFI_PAGE_SIZE;
        parts.push_back(before);
    }
    efi_memory_descriptor middle = region;
    middle.Type = type;
    middle.PhysicalStart = start;
    middle.NumberOfPages = pages;
    parts.push_back(middle);
    if (end < region_end) {
        efi_memory_descriptor after = region;
        after.PhysicalStart = end;
        after.NumberOfPages = (region_end - end) / EFI_PAGE_SIZE;
        parts.push_back(after);
    }
    firmware.map.erase(firmware.map.begin() + static_cast<std::ptrdiff_t>(i));
    firmware.map.insert(firmware.map.begin() + static_cast<std::ptrdiff_t>(i), parts.begin(),
                        parts.end());
    // A change of the map makes keys handed out earlier stale: exit_boot_services then refuses
    // them until the caller fetches the map again.
    firmware.map_key++;
}

// Index of the region of `type` holding [start, start + pages), or -1.
int64_t region_holding(uint32_t type, uint64_t start, uint64_t pages)
{
    for (size_t i = 0; i < firmware.map.size(); i++) {
        const efi_memory_descriptor &d = firmware.map[i];
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        // Comparing page counts first keeps a huge `pages` from passing through a wrapped
        // multiplication. The last test rejects a range of zero pages and one that wraps past the
        // top of the address space. A range that spans two adjacent entries is not found, even if
        // both have the right type.
        if (d.Type == type && start >= d.PhysicalStart && pages <= d.NumberOfPages &&
            start + pages * EFI_PAGE_SIZE <= end && start + pages * EFI_PAGE_SIZE > start)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// `b` is the address of the GUID the caller passed, `a` the host's own copy.
bool same_guid(const efi_guid &a, uint64_t b) { return std::memcmp(&a, at(b), sizeof(a)) == 0; }

// The boot services. Each takes its arguments as the firmware receives them:
// on 32-bit firmware every word is 32 bits wide (a 64-bit value takes two).

efi_status allocate_pool(uint64_t pool_type, uint64_t size, uint64_t buffer, uint64_t a4, uint64_t a5)
{
    // Logged before the script is asked, so that refused calls show up in the log too. The other
    // boot services keep the same order.
    efi_record("AllocatePool", pool_type, size, buffer, a4, a5);
    if (efi_status s = efi_scripted("AllocatePool"))
        return s;
    if (firmware.on_allocate_pool)
        firmware.on_allocate_pool(size);
    // A request for 0 bytes still takes one, since otherwise the next allocation could get the
    // same address and the two would share one entry in firmware.pool.
    uint64_t address = efi_alloc(size ? size : 1);
    // Pool memory is not cleared: what the stub relies on it must write.
    std::memset(at(address), 0xA5, size);
    firmware.pool[address] = size;
    efi_write_uintn(buffer, address);
    return EFI_SUCCESS;
}

efi_status free_pool(uint64_t buffer, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("FreePool", buffer, a2, a3, a4, a5);
    if (efi_status s = efi_scripted("FreePool"))
        return s;
    // Erasing nothing means the address was never allocated or is already freed. Freed memory is
    // not handed out again: the pool only grows until the next reset.
    if (firmware.pool.erase(buffer) == 0)
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

// Page allocation only changes the memory map: no host memory is mapped or filled here, so the
// caller may touch the pages only where the test placed the region over memory that exists.
efi_status allocate_pages(uint64_t type, uint64_t memory_type, uint64_t pages, uint64_t memory,
                          uint64_t a5)
{
    efi_record("AllocatePages", type, memory_type, pages, memory, a5);
    uint64_t wanted;
    std::memcpy(&wanted, at(memory), 8); // EFI_PHYSICAL_ADDRESS: 8 bytes in both layouts
    // Noted before any check, so that the list also holds addresses whose request fails. For a
    // request without an address or limit it holds whatever the caller left in the variable.
    firmware.page_requests.push_back(wanted);
    if (efi_status s = efi_scripted("AllocatePages"))
        return s;
    if (pages == 0)
        return EFI_INVALID_PARAMETER;
    if (type == AllocateAddress) {
        if (wanted % EFI_PAGE_SIZE != 0)
            return EFI_INVALID_PARAMETER;
        // The exact range must be free inside a single entry. `memory` already holds the address,
        // so nothing is written back.
        int64_t i = region_holding(EfiConventionalMemory, wanted, pages);
        if (i < 0)
            return EFI_NOT_FOUND;
        carve(static_cast<size_t>(i), wanted, pages, static_cast<uint32_t>(memory_type));
        return EFI_SUCCESS;
    }
    // Like real firmware, take the highest place that fits.
    uint64_t limit = type == AllocateMaxAddress ? wanted : ~0ull;
    // -1 means that no region fits so far; the index is signed for this.
    int64_t best = -1;
    uint64_t best_start = 0;
    for (size_t i = 0; i < firmware.map.size(); i++) {
        const efi_memory_descriptor &d = firmware.map[i];
        if (d.Type != EfiConventionalMemory || d.NumberOfPages < pages)
            continue;
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        // The limit is the highest address the last byte may have, so limit + 1 is the end,
        // rounded down to a page: a limit of 0x9FFFE gives 0x9F000. Without a limit this branch is
        // not taken, so limit + 1 cannot wrap.
        if (end - 1 > limit)
            end = (limit + 1) & ~(EFI_PAGE_SIZE - 1);
        // After the cut the region may have too few pages left below the limit, or none at all;
        // without this test the start computed next would lie below the region.
        if (end < d.PhysicalStart + pages * EFI_PAGE_SIZE)
            continue;
        uint64_t start = end - pages * EFI_PAGE_SIZE;
        // The highest start wins whatever the order of the map's entries.
        if (best < 0 || start > best_start) {
            best = static_cast<int64_t>(i);
            best_start = start;
        }
    }
    if (best < 0)
        return EFI_OUT_OF_RESOURCES;
    carve(static_cast<size_t>(best), best_start, pages, static_cast<uint32_t>(memory_type));
    // The caller's variable changes only on success.
    std::memcpy(at(memory), &best_start, 8);
    return EFI_SUCCESS;
}

efi_status free_pages(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("FreePages", a1, a2, a3, a4, a5);
    if (efi_status s = efi_scripted("FreePages"))
        return s;
    // The address is 64 bits in both layouts: on 32-bit firmware it takes
    // the first two argument words, low then high.
    uint64_t memory = firmware.is_64bit ? a1 : (a1 | (a2 << 32));
    uint64_t pages = firmware.is_64bit ? a2 : a3;
    // Only loader data and loader code can be given back; a range of another type is reported as
    // not found. Part of an allocation may be freed, as carve splits the entry.
    for (uint32_t type : {uint32_t(EfiLoaderData), uint32_t(EfiLoaderCode)}) {
        int64_t i = region_holding(type, memory, pages);
        if (i >= 0) {
            carve(static_cast<size_t>(i), memory, pages, EfiConventionalMemory);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

efi_status get_memory_map(uint64_t map_size, uint64_t map, uint64_t map_key, uint64_t descriptor_size,
                          uint64_t descriptor_version)
{
    efi_record("GetMemoryMap", map_size, map, map_key, descriptor_size, descriptor_version);
    if (efi_status s = efi_scripted("GetMemoryMap"))
        return s;
    uint64_t needed = firmware.map.size() * firmware.descriptor_size;
    uint64_t given = efi_read_uintn(map_size);
    // Stride and version are written before the size check, so a first call with too small a
    // buffer already learns them.
    efi_write_uintn(descriptor_size, firmware.descriptor_size);
    std::memcpy(at(descriptor_version), &firmware.descriptor_version, 4);
    if (given < needed) {
        // The slack makes the reported size larger than the map needs at this moment; a successful
        // call reports the exact size. The map key is not written on this path.
        efi_write_uintn(map_size, needed + firmware.map_size_slack);
        return EFI_BUFFER_TOO_SMALL;
    }
    // Entries lie descriptor_size apart, which efi_reset sets to 48, while a standard descriptor
    // has 40 bytes. A caller that steps by its own structure's size would read the second entry
    // from the wrong place. The memset clears the tail of each slot.
    for (size_t i = 0; i < firmware.map.size(); i++) {
        uint8_t *slot = at(map + i * firmware.descriptor_size);
        std::memset(slot, 0, firmware.descriptor_size);
        std::memcpy(slot, &firmware.map[i], sizeof(efi_memory_descriptor));
    }
    efi_write_uintn(map_size, needed);
    efi_write_uintn(map_key, firmware.map_key);
    return EFI_SUCCESS;
}

efi_status locate_handle(uint64_t search_type, uint64_t protocol, uint64_t search_key,
                         uint64_t buffer_size, uint64_t buffer)
{
    efi_record("LocateHandle", search_type, protocol, search_key, buffer_size, buffer);
    if (efi_status s = efi_scripted("LocateHandle"))
        return s;
    if (search_type != ByProtocol)
        return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> handles;
    // Handles come out in the order in which their protocols were installed.
    for (const efi_protocol &p : firmware.protocols)
        if (same_guid(p.guid, protocol))
            handles.push_back(p.handle);
    if (handles.empty())
        return EFI_NOT_FOUND;
    // Sizes are in bytes, not handles: three handles need 24 bytes on 64-bit firmware and 12 on
    // 32-bit.
    uint64_t needed = handles.size() * uintn_size();
    if (efi_read_uintn(buffer_size) < needed) {
        efi_write_uintn(buffer_size, needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < handles.size(); i++)
        efi_write_uintn(buffer + i * uintn_size(), handles[i]);
    efi_write_uintn(buffer_size, needed);
    return EFI_SUCCESS;
}

efi_status handle_protocol(uint64_t handle, uint64_t protocol, uint64_t interface, uint64_t a4,
                           uint64_t a5)
{
    efi_record("HandleProtocol", handle, protocol, interface, a4, a5);
    if (efi_status s = efi_scripted("HandleProtocol"))
        return s;
    // The first match in installation order wins. An unknown handle and a known one without this
    // protocol both end in EFI_UNSUPPORTED.
    for (const efi_protocol &p : firmware.protocols)
        if (p.handle == handle && same_guid(p.guid, protocol)) {
            efi_write_uintn(interface, p.interface);
            return EFI_SUCCESS;
        }
    return EFI_UNSUPPORTED;
}

efi_status exit_boot_services(uint64_t image_handle, uint64_t map_key, uint64_t a3, uint64_t a4,
                              uint64_t a5)
{
    efi_record("ExitBootServices", image_handle, map_key, a3, a4, a5);
    if (efi_status s = efi_scripted("ExitBootServices")) {
        // A refused exit leaves the caller with a stale map.
        firmware.map_key++;
        return s;
    }
    // The key must be the current one, so an AllocatePages or FreePages that changed the map after
    // GetMemoryMap makes the exit fail. Pool allocations leave the key alone.
    if (image_handle != firmware.image_handle || map_key != firmware.map_key)
        return EFI_INVALID_PARAMETER;
    // From here on efi_record counts each call as made after the exit.
    firmware.boot_services_exited = true;
    return EFI_SUCCESS;
}

// Only the first argument is used, because its place is the same in both layouts.
efi_status set_watchdog_timer(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("SetWatchdogTimer", a1, a2, a3, a4, a5);
    if (efi_status s = efi_scripted("SetWatchdogTimer"))
        return s;
    // Timeout, WatchdogCode (two words from 32-bit firmware), DataSize, Data.
    firmware.watchdog_seconds = a1;
    return EFI_SUCCESS;
}

efi_status output_string(uint64_t self, uint64_t text, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("OutputString", self, text, a3, a4, a5);
    if (efi_status s = efi_scripted("OutputString"))
        return s;
    // Reads 16-bit units up to the terminating zero; the copy through memcpy also works for text
    // at an odd address.
    for (uint64_t p = text;; p += 2) {
        char16_t c;
        std::memcpy(&c, at(p), 2);
        if (c == 0)
            break;
        firmware.console.push_back(c);
    }
    return EFI_SUCCESS;
}

// Protocol member offsets (IA-32, x64) as the UEFI specification lays them out.
constexpr efi_member gop_QueryMode = {0x00, 0x00}, gop_Mode = {0x0C, 0x18};
constexpr efi_member mode_Info = {0x08, 0x08}, mode_SizeOfInfo = {0x0C, 0x10};
// A plain pair of offsets, indexed by is_64bit, because the field has 8 bytes in both layouts.
// efi_put_member would write only 4 of them on 32-bit firmware. The ROM size below is handled in
// the same way.
constexpr uint32_t mode_FrameBufferBase[2] = {0x10, 0x18};
constexpr efi_member uga_GetMode = {0x00, 0x00};
constexpr efi_member pci_Read = {0x18, 0x30}, pci_GetLocation = {0x38, 0x70},
                     pci_Attributes = {0x3C, 0x78};
constexpr uint32_t pci_RomSize[2] = {0x48, 0x90};
constexpr efi_member pci_RomImage = {0x50, 0x98};
constexpr efi_member fs_OpenVolume = {0x08, 0x08};

efi_status gop_query_mode(uint64_t self, uint64_t mode_number, uint64_t size_of_info, uint64_t info,
                          uint64_t a5)
{
    efi_record("QueryMode", self, mode_number, size_of_info, info, a5);
    // The interface address is the key to the adapter's data, so `self` must come from
    // efi_add_gop; any other value throws. The UGA, PCI and file functions find their data in the
    // same way.
    const efi_gop_adapter &g = firmware.gops.at(self);
    if (g.query_fails || mode_number != g.mode_number)
        return EFI_DEVICE_ERROR;
    // Nine 32-bit words, 36 bytes: version, width, height, pixel format, the four colour masks and
    // the pixels per scan line.
    uint32_t words[9] = {0, g.width, g.height, g.pixel_format, g.masks[0], g.masks[1],
                         g.masks[2], g.masks[3], g.pixels_per_scan_line};
    // Each call returns a new record. It is taken straight from efi_alloc and not entered in
    // firmware.pool, so free_pool does not accept its address.
    uint64_t record = efi_alloc(sizeof(words));
    std::memcpy(at(record), words, sizeof(words));
    efi_write_uintn(size_of_info, sizeof(words));
    efi_write_uintn(info, record);
    return EFI_SUCCESS;
}

efi_status uga_get_mode(uint64_t self, uint64_t width, uint64_t height, uint64_t depth, uint64_t refresh)
{
    efi_record("GetMode", self, width, height, depth, refresh);
    const efi_uga_adapter &u = firmware.ugas.at(self);
    if (u.get_mode_fails)
        return EFI_DEVICE_ERROR;
    // Depth and refresh rate are the same for each adapter. The four results are 32-bit in both
    // layouts; writing them as native words would overrun the caller's variables on 64-bit
    // firmware.
    uint32_t values[4] = {u.width, u.height, 32, 60};
    std::memcpy(at(width), &values[0], 4);
    std::memcpy(at(height), &values[1], 4);
    std::memcpy(at(depth), &values[2], 4);
    std::memcpy(at(refresh), &values[3], 4);
    return EFI_SUCCESS;
}

efi_status pci_attributes(uint64_t self, uint64_t operation, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("Attributes", self, operation, a3, a4, a5);
    const efi_pci_device &d = firmware.pcis.at(self);
    if (d.attributes_fail)
        return EFI_UNSUPPORTED;
    // x64: (self, operation, attributes, result); IA-32: the attributes as
    // two words, then the result.
    uint64_t result = firmware.is_64bit ? a4 : a5;
    // The same value answers whatever operation was asked for, and it takes 8 bytes in both
    // layouts.
    uint64_t value = 0x3F;
    std::memcpy(at(result), &value, 8);
    return EFI_SUCCESS;
}

efi_status pci_config_read(uint64_t self, uint64_t width, uint64_t offset, uint64_t count, uint64_t buffer)
{
    efi_record("Pci.Read", self, width, offset, count, buffer);
    const efi_pci_device &d = firmware.pcis.at(self);
    // Accepts only a read of a single 16-bit word.
    if (width != 1 || count != 1)
        return EFI_INVALID_PARAMETER;
    // The vendor ID at offset 0 and the device ID at offset 2 can fail separately, which lets a
    // test reach the error path of either read.
    if ((offset == 0 && d.vendor_fail) || (offset == 2 && d.devid_fail))
        return EFI_DEVICE_ERROR;
    uint16_t value = offset == 0 ? d.vendor : offset == 2 ? d.devid : 0xFFFF;
    std::memcpy(at(buffer), &value, 2);
    return EFI_SUCCESS;
}

efi_status pci_get_location(uint64_t self, uint64_t segment, uint64_t bus, uint64_t device,
                            uint64_t function)
{
    efi_record("GetLocation", self, segment, bus, device, function);
    const efi_pci_device &d = firmware.pcis.at(self);
    if (d.location_fail)
        return EFI_DEVICE_ERROR;
    // The four numbers are native words, so each takes 8 or 4 bytes in the caller's variables.
    efi_write_uintn(segment, d.segment);
    efi_write_uintn(bus, d.bus);
    efi_write_uintn(device, d.device);
    efi_write_uintn(function, d.function);
    return EFI_SUCCESS;
}

// Declared ahead because file_open makes new interfaces, while the definition needs file_open's
// address for the table it fills.
uint64_t new_file_interface(const std::u16string &name);

efi_status file_open(uint64_t self, uint64_t new_handle, uint64_t name, uint64_t a4, uint64_t a5)
{
    efi_record("Open", self, new_handle, name, a4, a5);
    std::u16string path;
    for (uint64_t p = name;; p += 2) {
        char16_t c;
        std::memcpy(&c, at(p), 2);
        if (c == 0)
            break;
        path.push_back(c);
    }
    // Noted before the checks, so paths that cannot be opened are listed too.
    firmware.open_requests.push_back(path);
    // x64: mode 1, attributes 0; IA-32: the mode as two words (1, 0).
    if (a4 != 1 || a5 != 0)
        return EFI_INVALID_PARAMETER;
    // The whole path is the key and must match exactly. `self` plays no part, so a path is not
    // taken relative to the file it is opened from.
    auto it = firmware.files.find(path);
    if (it == firmware.files.end())
        return EFI_NOT_FOUND;
    if (it->second.open_fails)
        return EFI_ACCESS_DENIED;
    efi_write_uintn(new_handle, new_file_interface(path));
    return EFI_SUCCESS;
}

efi_status file_close(uint64_t self, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("Close", self, a2, a3, a4, a5);
    efi_open_file &f = firmware.open_files.at(self);
    // Ends the test run at the second close instead of returning a status that the caller might
    // ignore. Closed files stay in open_files, marked, so that this can be noticed.
    if (f.closed) {
        std::fprintf(stderr, "fake firmware: file closed twice\n");
        std::abort();
    }
    f.closed = true;
    return EFI_SUCCESS;
}

efi_status file_read(uint64_t self, uint64_t buffer_size, uint64_t buffer, uint64_t a4, uint64_t a5)
{
    efi_record("Read", self, buffer_size, buffer, a4, a5);
    efi_open_file &f = firmware.open_files.at(self);
    efi_fake_file &file = firmware.files.at(f.name);
    uint64_t asked = efi_read_uintn(buffer_size);
    firmware.read_requests.push_back(asked);
    // Counts the reads of this open file, not of the file's data: with good_reads = 2 the first
    // two calls deliver data and the third and later ones take the failure path. There a zero
    // count comes before a count that is too large, and both before read_status.
    if (f.reads++ >= file.good_reads) {
        if (file.read_reports_zero) {
            efi_write_uintn(buffer_size, 0);
            return EFI_SUCCESS;
        }
        if (file.read_reports_more) {
            // Success with one byte more than was asked for, a count the caller has to reject by
            // itself.
            efi_write_uintn(buffer_size, asked + 1);
            return EFI_SUCCESS;
        }
        return file.read_status;
    }
    // At the end of the file `left` is 0, and the read succeeds with 0 bytes.
    uint64_t left = file.data.size() - f.position;
    uint64_t n = asked < left ? asked : left;
    std::memcpy(at(buffer), file.data.data() + f.position, n);
    f.position += n;
    efi_write_uintn(buffer_size, n);
    return EFI_SUCCESS;
}

efi_status file_get_info(uint64_t self, uint64_t type, uint64_t buffer_size, uint64_t buffer,
                         uint64_t a5)
{
    efi_record("GetInfo", self, type, buffer_size, buffer, a5);
    efi_open_file &f = firmware.open_files.at(self);
    efi_fake_file &file = firmware.files.at(f.name);
    if (!same_guid(EFI_FILE_INFO_ID, type))
        return EFI_UNSUPPORTED;
    // The fixed part plus the name with its terminating zero: a name of 6 characters needs 80 + 14
    // = 94 bytes. Each pending growth adds 8.
    uint64_t needed = 0x50 + 2 * (f.name.size() + 1) + file.info_grows * 8;
    // A size query. Its status is the test's choice, so a query can also end in an unexpected
    // status.
    if (buffer == 0 || efi_read_uintn(buffer_size) == 0) {
        efi_write_uintn(buffer_size, needed);
        return file.info_size_status;
    }
    if (efi_read_uintn(buffer_size) < needed) {
        efi_write_uintn(buffer_size, needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    // Plays an info record that grows between query and read. With a 6-character name and
    // info_grows = 1 the query says 102; the call with 102 bytes is refused and told 110; the next
    // one needs only 94 again and succeeds.
    if (file.info_grows) {
        file.info_grows--;
        efi_write_uintn(buffer_size, needed + 8);
        return EFI_BUFFER_TOO_SMALL;
    }
    uint64_t size = file.data.size();
    // Only the first two fields are written, the record's size and the file's size; the rest of
    // the buffer keeps what it held. They are written even when info_status is an error.
    std::memcpy(at(buffer), &needed, 8);
    std::memcpy(at(buffer + 8), &size, 8);
    return file.info_status;
}

uint64_t new_file_interface(const std::u16string &name)
{
    namespace fm = efi_file_members;
    // Each open gets a table of its own, and the table's address is the key in open_files. Two
    // opens of one path therefore have separate positions, read counts and closed marks.
    uint64_t file = efi_alloc(0x80);
    efi_put_member(file, fm::Open, efi_entry<file_open>());
    efi_put_member(file, fm::Close, efi_entry<file_close>());
    efi_put_member(file, fm::Read, efi_entry<file_read>());
    efi_put_member(file, fm::GetInfo, efi_entry<file_get_info>());
    firmware.open_files[file].name = name;
    return file;
}

efi_status fs_open_volume(uint64_t self, uint64_t root, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("OpenVolume", self, root, a3, a4, a5);
    if (firmware.open_volume_fails)
        return EFI_DEVICE_ERROR;
    efi_write_uintn(root, new_file_interface(u""));
    return EFI_SUCCESS;
}

} // namespace

// Settings made through this reference before efi_reset are lost, as the reset replaces the whole
// state.
efi_firmware &efi() { return firmware; }

uint64_t efi_add_gop(const efi_gop_adapter &adapter)
{
    // Built in the layout that is_64bit selects at this moment, so adapters have to be added after
    // efi_reset.
    uint64_t gop = efi_alloc(0x20);
    uint64_t mode = efi_alloc(0x28);
    efi_put_member(gop, gop_QueryMode, efi_entry<gop_query_mode>());
    efi_put_member(gop, gop_Mode, mode);
    // One mode in total, and its number; gop_query_mode answers only for that number.
    uint32_t mode_words[2] = {1, adapter.mode_number};
    std::memcpy(at(mode), mode_words, 8);
    std::memcpy(at(mode + mode_FrameBufferBase[firmware.is_64bit]), &adapter.frame_buffer, 8);
    // Info and SizeOfInfo hold the current mode's record; the stub asks
    // QueryMode instead, so leave a poison here.
    efi_put_member(mode, mode_Info, 0xDEAD0);
    efi_put_member(mode, mode_SizeOfInfo, 0);
    // The state keeps a copy: changing the caller's adapter afterwards has no effect.
    firmware.gops[gop] = adapter;
    uint64_t handle = efi_install(0, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop);
    // A second protocol on the same handle marks the adapter as a console output device.
    if (adapter.console_out)
        efi_install(handle, EFI_CONSOLE_OUT_DEVICE_GUID, efi_alloc(16));
    return handle;
}

uint64_t efi_add_uga(const efi_uga_adapter &adapter)
{
    uint64_t uga = efi_alloc(0x20);
    efi_put_member(uga, uga_GetMode, efi_entry<uga_get_mode>());
    firmware.ugas[uga] = adapter;
    uint64_t handle = efi_install(0, EFI_UGA_DRAW_PROTOCOL_GUID, uga);
    // Only the presence of the protocol on the handle matters here: the interface is zeroed memory
    // without functions and has no entry in firmware.pcis.
    if (adapter.pci)
        efi_install(handle, EFI_PCI_IO_PROTOCOL_GUID, efi_alloc(0xA0));
    return handle;
}

uint64_t efi_add_pci(const efi_pci_device &device)
{
    uint64_t pci = efi_alloc(0xA0);
    efi_put_member(pci, pci_Read, efi_entry<pci_config_read>());
    efi_put_member(pci, pci_GetLocation, efi_entry<pci_get_location>());
    efi_put_member(pci, pci_Attributes, efi_entry<pci_attributes>());
    uint64_t rom_size = device.rom.size();
    std::memcpy(at(pci + pci_RomSize[firmware.is_64bit]), &rom_size, 8);
    // Without a ROM the image pointer stays null, since efi_alloc clears the structure.
    if (!device.rom.empty()) {
        uint64_t image = efi_alloc(device.rom.size());
        std::memcpy(at(image), device.rom.data(), device.rom.size());
        efi_put_member(pci, pci_RomImage, image);
    }
    firmware.pcis[pci] = device;
    return efi_install(0, EFI_PCI_IO_PROTOCOL_GUID, pci);
}

uint64_t efi_add_volume()
{
    uint64_t fs = efi_alloc(0x10);
    efi_put_member(fs, fs_OpenVolume, efi_entry<fs_open_volume>());
    return efi_install(0, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fs);
}

uint64_t efi_add_loaded_image(uint64_t device_handle, uint64_t load_options,
                              uint32_t load_options_size)
{
    namespace li = efi_loaded_image_members;
    uint64_t image = efi_alloc(0x60);
    // DeviceHandle tells the stub which device it was loaded from; pass the handle of
    // efi_add_volume to let it find files there.
    efi_put_member(image, li::DeviceHandle, device_handle);
    std::memcpy(at(image + (firmware.is_64bit ? li::LoadOptionsSize.x64 : li::LoadOptionsSize.ia32)),
                &load_options_size, 4);
    efi_put_member(image, li::LoadOptions, load_options);
    // Goes on the handle that efi_reset made for the image. After a second call handle_protocol
    // would still return the first interface.
    efi_install(firmware.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, image);
    return image;
}

// Roots opened through OpenVolume count as well, so the result is 0 only when those are closed
// too.
int efi_open_file_count()
{
    int n = 0;
    for (const auto &[address, f] : firmware.open_files)
        n += f.closed ? 0 : 1;
    return n;
}

uint64_t efi_alloc(uint64_t size)
{
    // Rounds up to 16 bytes: 0x10001005 becomes 0x10001010.
    uint64_t address = (firmware.pool_next + 15) & ~uint64_t(15);
    // The pool ends efi_pool_size above the arena's base. Running out aborts, so callers need not
    // check the result.
    if (address + size > efi_arena_base + efi_pool_size) {
        std::fprintf(stderr, "fake firmware: pool exhausted\n");
        std::abort();
    }
    firmware.pool_next = address + size;
    // Callers build on this: members they do not set read as null. allocate_pool overwrites it
    // with its poison.
    std::memset(at(address), 0, size);
    return address;
}

void efi_write_uintn(uint64_t address, uint64_t value)
{
    // On 32-bit firmware the low four bytes are copied, as x86 is little-endian, and the bytes
    // behind them stay untouched.
    std::memcpy(at(address), &value, uintn_size());
}

uint64_t efi_read_uintn(uint64_t address)
{
    // Has to start at 0, because on 32-bit firmware only the low half is read in.
    uint64_t value = 0;
    std::memcpy(&value, at(address), uintn_size());
    return value;
}

void efi_put_member(uint64_t base, efi_member member, uint64_t value)
{
    efi_write_uintn(base + (firmware.is_64bit ? member.x64 : member.ia32), value);
}

uint64_t efi_put_utf16(const std::u16string &text)
{
    // The extra unit is the terminating zero, which efi_alloc has already cleared.
    uint64_t address = efi_alloc((text.size() + 1) * 2);
    std::memcpy(at(address), text.data(), text.size() * 2);
    return address;
}

std::string efi_console_text()
{
    std::string text;
    // Characters outside ASCII become '?', one for each 16-bit unit.
    for (char16_t c : firmware.console)
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return text;
}

uint64_t efi_install(uint64_t handle, const efi_guid &guid, uint64_t interface)
{
    // Handle 0 asks for a new handle, which is simply a unique address; any other value adds the
    // protocol to that existing handle.
    if (handle == 0)
        handle = efi_alloc(16);
    firmware.protocols.push_back({handle, guid, interface});
    return handle;
}

efi_status efi_scripted(const std::string &service)
{
    // Each service has its own queue, and each call takes one status from it. A queued EFI_SUCCESS
    // lets that call do its normal work, so EFI_SUCCESS followed by an error makes the second call
    // fail.
    auto it = firmware.script.find(service);
    if (it == firmware.script.end() || it->second.empty())
        return EFI_SUCCESS;
    efi_status status = it->second.front();
    it->second.pop_front();
    return status;
}

void efi_record(const std::string &service, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                uint64_t a5)
{
    // ExitBootServices logs itself before it sets the flag, so the successful exit is not counted.
    if (firmware.boot_services_exited)
        firmware.calls_after_exit++;
    firmware.calls.push_back({service, {a1, a2, a3, a4, a5}});
}

std::vector<efi_call_record> efi_calls(const std::string &service)
{
    std::vector<efi_call_record> result;
    for (const efi_call_record &c : firmware.calls)
        if (c.service == service)
            result.push_back(c);
    return result;
}

void efi_add_region(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute)
{
    efi_memory_descriptor d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    // Entries keep the order in which they are added, and the map key does not change. The caller
    // keeps the regions from overlapping.
    firmware.map.push_back(d);
}

void efi_reset(bool is_64bit)
{
    // Makes sure that the arena is mapped before the first efi_alloc below writes to it.
    uint8_t *memory = arena();
    // Clears just the part the previous test's pool used. Arena memory above pool_next keeps its
    // contents across a reset.
    if (firmware.pool_next > efi_arena_base)
        std::memset(memory, 0, firmware.pool_next - efi_arena_base);
    firmware = efi_firmware{};
    // Must be set before the tables are built, since it decides the member offsets and word sizes.
    firmware.is_64bit = is_64bit;
    firmware.descriptor_size = is_64bit ? 48 : 48;
    firmware.pool_next = efi_arena_base + 0x1000; // nothing at 0x10000000 itself

    namespace st = efi_system_table_members;
    namespace bs = efi_boot_services_members;
    firmware.system_table = efi_alloc(0x100);
    std::memcpy(at(firmware.system_table), &EFI_SYSTEM_TABLE_SIGNATURE, 8);
    firmware.boot_services = efi_alloc(0x200);
    firmware.con_out = efi_alloc(0x60);
    efi_put_member(firmware.system_table, st::ConOut, firmware.con_out);
    efi_put_member(firmware.system_table, st::BootServices, firmware.boot_services);
    efi_put_member(firmware.con_out, efi_text_output_members::OutputString,
                   efi_entry<output_string>());
    uint64_t b = firmware.boot_services;
    efi_put_member(b, bs::AllocatePool, efi_entry<allocate_pool>());
    efi_put_member(b, bs::FreePool, efi_entry<free_pool>());
    efi_put_member(b, bs::AllocatePages, efi_entry<allocate_pages>());
    efi_put_member(b, bs::FreePages, efi_entry<free_pages>());
    efi_put_member(b, bs::GetMemoryMap, efi_entry<get_memory_map>());
    efi_put_member(b, bs::LocateHandle, efi_entry<locate_handle>());
    efi_put_member(b, bs::HandleProtocol, efi_entry<handle_protocol>());
    efi_put_member(b, bs::ExitBootServices, efi_entry<exit_boot_services>());
    efi_put_member(b, bs::SetWatchdogTimer, efi_entry<set_watchdog_timer>());
    firmware.image_handle = efi_alloc(16);

    efi_service_table *table = is_64bit ? &efi_services_64 : &efi_services_32;
    // The gate's address is not known here, so it is carried over the clearing of the table.
    uint64_t gate = table->call_gate;
    std::memset(table, 0, sizeof(*table));
    table->call_gate = gate;
    table->firmware_is_64bit = is_64bit ? 1 : 0;
    table->ImageHandle = firmware.image_handle;
    table->SystemTable = firmware.system_table;
    efi_entry_services = table;
    efi_active_services = table;
    efi_system_table = firmware.system_table;
    // Comes last, when the firmware's tables are complete and the table's own fields and the
    // active pointers are set.
    efi_service_table_fill(table);
}

} // namespace fake

// Returns the number that the test put into the firmware state.
uint64_t efi_decompressor_loaded_bytes() { return fake::efi().decompressor_loaded_bytes; }

// Host stand-ins of the two call gates.

extern "C" uint64_t efi_call_gate64(uint64_t function, ...)
{
    va_list args;
    va_start(args, function);
    // Five words are fetched whatever the service needs, which is why each service function takes
    // five parameters, used or not.
    uint64_t w[5];
    for (uint64_t &word : w)
        word = va_arg(args, uint64_t);
    va_end(args);
    return reinterpret_cast<fake::efi_function>(function)(w[0], w[1], w[2], w[3], w[4]);
}

extern "C" uint64_t efi_call_gate32(uint64_t function, ...)
{
    va_list args;
    va_start(args, function);
    uint32_t w[5];
    // Like the machine's gate: the low half of each word reaches the firmware.
    for (uint32_t &word : w)
        word = static_cast<uint32_t>(va_arg(args, uint64_t));
    va_end(args);
    // The entry address itself has to fit in 32 bits. It is a host function, so this depends on
    // the test binary being linked at a low address.
    if (function >> 32 != 0) {
        std::fprintf(stderr, "efi_call_gate32: entry %#llx above 4 GiB\n",
                     static_cast<unsigned long long>(function));
        std::abort();
    }
    using ia32_function = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    // The services compute 64-bit statuses, but just 32 bits come back through this call, where
    // UEFI marks an error in bit 31 instead of bit 63. The result is widened for the stub, which
    // works with 64-bit values.
    uint32_t status = reinterpret_cast<ia32_function>(static_cast<uintptr_t>(function))(
        w[0], w[1], w[2], w[3], w[4]);
    return efi_widen_status32(status);
}
