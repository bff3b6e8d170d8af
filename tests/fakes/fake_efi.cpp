#include "fake_efi.h"

#include "efi-stub/efi_relocate.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

namespace {

efi_firmware firmware;

uint8_t *arena()
{
    static uint8_t *memory = [] {
        void *p = mmap(reinterpret_cast<void *>(efi_arena_base), efi_arena_size,
                       PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (p != reinterpret_cast<void *>(efi_arena_base)) {
            std::fprintf(stderr, "fake firmware: cannot map its memory at %#llx\n",
                         static_cast<unsigned long long>(efi_arena_base));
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

uint8_t *at(uint64_t address) { return reinterpret_cast<uint8_t *>(address); }

uint64_t uintn_size() { return firmware.is_64bit ? 8 : 4; }

// Turns [start, start + pages) of the region at index i into `type`.
void carve(size_t i, uint64_t start, uint64_t pages, uint32_t type)
{
    efi_memory_descriptor region = firmware.map[i];
    uint64_t end = start + pages * EFI_PAGE_SIZE;
    uint64_t region_end = region.PhysicalStart + region.NumberOfPages * EFI_PAGE_SIZE;
    std::vector<efi_memory_descriptor> parts;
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
    firmware.map_key++;
}

// Index of the region of `type` holding [start, start + pages), or -1.
int64_t region_holding(uint32_t type, uint64_t start, uint64_t pages)
{
    for (size_t i = 0; i < firmware.map.size(); i++) {
        const efi_memory_descriptor &d = firmware.map[i];
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (d.Type == type && start >= d.PhysicalStart && pages <= d.NumberOfPages &&
            start + pages * EFI_PAGE_SIZE <= end && start + pages * EFI_PAGE_SIZE > start)
            return static_cast<int64_t>(i);
    }
    return -1;
}

bool same_guid(const efi_guid &a, uint64_t b) { return std::memcmp(&a, at(b), sizeof(a)) == 0; }

// The boot services. Each takes its arguments as the firmware receives them:
// on 32-bit firmware every word is 32 bits wide (a 64-bit value takes two).

efi_status allocate_pool(uint64_t pool_type, uint64_t size, uint64_t buffer, uint64_t a4, uint64_t a5)
{
    efi_record("AllocatePool", pool_type, size, buffer, a4, a5);
    if (efi_status s = efi_scripted("AllocatePool"))
        return s;
    uint64_t address = efi_alloc(size ? size : 1);
    firmware.pool[address] = size;
    efi_write_uintn(buffer, address);
    return EFI_SUCCESS;
}

efi_status free_pool(uint64_t buffer, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("FreePool", buffer, a2, a3, a4, a5);
    if (efi_status s = efi_scripted("FreePool"))
        return s;
    if (firmware.pool.erase(buffer) == 0)
        return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
}

efi_status allocate_pages(uint64_t type, uint64_t memory_type, uint64_t pages, uint64_t memory,
                          uint64_t a5)
{
    efi_record("AllocatePages", type, memory_type, pages, memory, a5);
    if (efi_status s = efi_scripted("AllocatePages"))
        return s;
    uint64_t wanted;
    std::memcpy(&wanted, at(memory), 8); // EFI_PHYSICAL_ADDRESS: 8 bytes in both layouts
    if (pages == 0)
        return EFI_INVALID_PARAMETER;
    if (type == AllocateAddress) {
        if (wanted % EFI_PAGE_SIZE != 0)
            return EFI_INVALID_PARAMETER;
        int64_t i = region_holding(EfiConventionalMemory, wanted, pages);
        if (i < 0)
            return EFI_NOT_FOUND;
        carve(static_cast<size_t>(i), wanted, pages, static_cast<uint32_t>(memory_type));
        return EFI_SUCCESS;
    }
    // Like real firmware, take the highest place that fits.
    uint64_t limit = type == AllocateMaxAddress ? wanted : ~0ull;
    int64_t best = -1;
    uint64_t best_start = 0;
    for (size_t i = 0; i < firmware.map.size(); i++) {
        const efi_memory_descriptor &d = firmware.map[i];
        if (d.Type != EfiConventionalMemory || d.NumberOfPages < pages)
            continue;
        uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
        if (end - 1 > limit)
            end = (limit + 1) & ~(EFI_PAGE_SIZE - 1);
        if (end < d.PhysicalStart + pages * EFI_PAGE_SIZE)
            continue;
        uint64_t start = end - pages * EFI_PAGE_SIZE;
        if (best < 0 || start > best_start) {
            best = static_cast<int64_t>(i);
            best_start = start;
        }
    }
    if (best < 0)
        return EFI_OUT_OF_RESOURCES;
    carve(static_cast<size_t>(best), best_start, pages, static_cast<uint32_t>(memory_type));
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
    efi_write_uintn(descriptor_size, firmware.descriptor_size);
    std::memcpy(at(descriptor_version), &firmware.descriptor_version, 4);
    if (given < needed) {
        efi_write_uintn(map_size, needed + firmware.map_size_slack);
        return EFI_BUFFER_TOO_SMALL;
    }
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
    for (const efi_protocol &p : firmware.protocols)
        if (same_guid(p.guid, protocol))
            handles.push_back(p.handle);
    if (handles.empty())
        return EFI_NOT_FOUND;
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
    if (image_handle != firmware.image_handle || map_key != firmware.map_key)
        return EFI_INVALID_PARAMETER;
    firmware.boot_services_exited = true;
    return EFI_SUCCESS;
}

efi_status output_string(uint64_t self, uint64_t text, uint64_t a3, uint64_t a4, uint64_t a5)
{
    efi_record("OutputString", self, text, a3, a4, a5);
    if (efi_status s = efi_scripted("OutputString"))
        return s;
    for (uint64_t p = text;; p += 2) {
        char16_t c;
        std::memcpy(&c, at(p), 2);
        if (c == 0)
            break;
        firmware.console.push_back(c);
    }
    return EFI_SUCCESS;
}

} // namespace

efi_firmware &efi() { return firmware; }

uint64_t efi_alloc(uint64_t size)
{
    uint64_t address = (firmware.pool_next + 15) & ~uint64_t(15);
    if (address + size > efi_arena_base + efi_pool_size) {
        std::fprintf(stderr, "fake firmware: pool exhausted\n");
        std::abort();
    }
    firmware.pool_next = address + size;
    std::memset(at(address), 0, size);
    return address;
}

void efi_write_uintn(uint64_t address, uint64_t value)
{
    std::memcpy(at(address), &value, uintn_size());
}

uint64_t efi_read_uintn(uint64_t address)
{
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
    uint64_t address = efi_alloc((text.size() + 1) * 2);
    std::memcpy(at(address), text.data(), text.size() * 2);
    return address;
}

std::string efi_console_text()
{
    std::string text;
    for (char16_t c : firmware.console)
        text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return text;
}

uint64_t efi_install(uint64_t handle, const efi_guid &guid, uint64_t interface)
{
    if (handle == 0)
        handle = efi_alloc(16);
    firmware.protocols.push_back({handle, guid, interface});
    return handle;
}

efi_status efi_scripted(const std::string &service)
{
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
    firmware.map.push_back(d);
}

void efi_reset(bool is_64bit)
{
    uint8_t *memory = arena();
    if (firmware.pool_next > efi_arena_base)
        std::memset(memory, 0, firmware.pool_next - efi_arena_base);
    firmware = efi_firmware{};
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
    firmware.image_handle = efi_alloc(16);

    efi_service_table *table = is_64bit ? &efi_services_64 : &efi_services_32;
    uint64_t gate = table->call_gate;
    std::memset(table, 0, sizeof(*table));
    table->call_gate = gate;
    table->firmware_is_64bit = is_64bit ? 1 : 0;
    table->ImageHandle = firmware.image_handle;
    table->SystemTable = firmware.system_table;
    efi_entry_services = table;
    efi_active_services = table;
    efi_system_table = firmware.system_table;
    efi_service_table_fill(table);
}

} // namespace fake

uint64_t efi_decompressor_loaded_bytes() { return fake::efi().decompressor_loaded_bytes; }

// Host stand-ins of the two call gates.

extern "C" uint64_t efi_call_gate64(uint64_t function, ...)
{
    va_list args;
    va_start(args, function);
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
    if (function >> 32 != 0) {
        std::fprintf(stderr, "efi_call_gate32: entry %#llx above 4 GiB\n",
                     static_cast<unsigned long long>(function));
        std::abort();
    }
    using ia32_function = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    uint32_t status = reinterpret_cast<ia32_function>(static_cast<uintptr_t>(function))(
        w[0], w[1], w[2], w[3], w[4]);
    return efi_widen_status32(status);
}
