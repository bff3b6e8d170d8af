// Exit from boot services and memory-map conversion.
#include "efi-stub/efi_exit_boot.h"

#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_services.h"
#include "efi-stub/efi_setup_data.h"

namespace {

// Takes the final firmware memory map, leaves boot services and turns the map into the kernel's
// e820 table. exit_boot loops until ExitBootServices accepts the key of the map just read;
// overflow room must be allocated and the map recorded in efi_info before that call, because no
// pool allocation is possible afterwards. efi_convert_memory_map then finds the map through
// efi_info and fills the table in boot_params first, then the extension record.
constexpr uint32_t setup_data_e820_ext = 1;
constexpr uint64_t extension_header = sizeof(setup_data);
constexpr uint64_t entry_bytes = sizeof(e820_entry);

uint64_t extension_bytes(uint64_t descriptors)
{
    // Needs descriptors above E820_MAX_ENTRIES, or the unsigned subtraction wraps. With 130
    // descriptors and a 128-entry table, this is the header plus two entries.
    return extension_header + entry_bytes * (descriptors - E820_MAX_ENTRIES);
}

void fill_efi_info(boot_params *bp, uint64_t system_table, bool is_64bit, uint64_t map,
                   uint64_t map_size, uint64_t descriptor_size, uint32_t version)
{
    efi_info &e = bp->efi_info;
    // The 4 signature bytes, as they read in memory.
    e.efi_loader_signature = is_64bit ? 0x34364C45u /* "EL64" */ : 0x32334C45u /* "EL32" */;
    e.efi_systab = static_cast<uint32_t>(system_table);
    e.efi_systab_hi = static_cast<uint32_t>(system_table >> 32);
    e.efi_memdesc_size = static_cast<uint32_t>(descriptor_size);
    e.efi_memdesc_version = version;
    // efi_convert_memory_map rebuilds the map address from these two halves and takes its size and
    // stride from the fields beside them.
    e.efi_memmap = static_cast<uint32_t>(map);
    e.efi_memmap_hi = static_cast<uint32_t>(map >> 32);
    e.efi_memmap_size = static_cast<uint32_t>(map_size);
}

} // namespace

uint32_t efi_e820_type(uint32_t efi_type)
{
    switch (efi_type) {
    // Loader and boot-services memory counts as usable RAM like free memory, because the table
    // describes the machine after boot services have ended. Runtime-services memory stays
    // reserved, as the firmware still uses it then.
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        return 1;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return 2;
    case EfiUnusableMemory:
        return 5;
    case EfiACPIReclaimMemory:
        return 3;
    case EfiACPIMemoryNVS:
        return 4;
    case EfiPersistentMemory:
        return 7;
    default:
        return 0;
    }
}

bool efi_convert_memory_map(boot_params *bp, uint64_t extension, uint64_t extension_size)
{
    const efi_info &e = bp->efi_info;
    uint64_t map = (uint64_t(e.efi_memmap_hi) << 32) | e.efi_memmap;
    uint32_t stride = e.efi_memdesc_size;
    uint32_t n = static_cast<uint32_t>(efi_descriptor_count(e.efi_memmap_size, stride));

    uint32_t count = 0;
    e820_entry *last = nullptr;
    e820_entry *extension_entries =
        reinterpret_cast<e820_entry *>(hw::phys(extension + extension_header));
    for (uint32_t i = 0; i < n; i++) {
        const efi_memory_descriptor *d = efi_descriptor(map, stride, i);
        uint32_t type = efi_e820_type(d->Type);
        if (type == 0)
            continue;
        uint64_t length = d->NumberOfPages * EFI_PAGE_SIZE;
        // Only a descriptor that starts exactly where the last written entry ends is merged. Two
        // pages at 0x1000 followed by one page at 0x3000 of the same e820 type become one entry of
        // 0x3000 bytes at 0x1000.
        if (last && last->type == type && last->addr + last->size == d->PhysicalStart) {
            last->size += length;
            continue;
        }
        e820_entry *entry;
        if (count < E820_MAX_ENTRIES) {
            entry = &bp->e820_map[count];
        } else {
            // Checked once, on the first entry past the table: descriptors i to n - 1 can add at
            // most one entry each, so room for n - i covers all later writes.
            if (count == E820_MAX_ENTRIES &&
                (extension == 0 || extension_size < extension_header + entry_bytes * (n - i)))
                return false;
            entry = &extension_entries[count - E820_MAX_ENTRIES];
        }
        entry->addr = d->PhysicalStart;
        entry->size = length;
        entry->type = type;
        count++;
        last = entry;
    }

    if (count > E820_MAX_ENTRIES) {
        setup_data *record = reinterpret_cast<setup_data *>(hw::phys(extension));
        record->next = 0;
        record->type = setup_data_e820_ext;
        // Covers only the entries really written, without the header; merging can leave part of
        // the extension unused.
        record->len = static_cast<uint32_t>(entry_bytes * (count - E820_MAX_ENTRIES));
        efi_setup_data_append(bp, extension);
        bp->e820_entries = E820_MAX_ENTRIES;
    } else {
        bp->e820_entries = static_cast<uint8_t>(count);
    }
    return true;
}

efi_exit_result exit_boot(boot_params *bp, uint64_t image_handle, uint64_t system_table,
                          bool firmware_is_64bit)
{
    uint64_t extension = 0, extension_size = 0;
    uint64_t previous_count = 0;
    bool retried = false;
    for (;;) {
        uint64_t map, map_size, descriptor_size, key;
        uint32_t version;
        if (efi_is_error(efi_read_memory_map(system_table, &map, &map_size, &descriptor_size,
                                             &version, &key)))
            return efi_exit_result::failed;
        uint64_t n = efi_descriptor_count(map_size, descriptor_size);

        // previous_count is the descriptor count the last allocation was made for, so a map that
        // has grown gets a larger extension, while one that has not goes on to the exit.
        if (n > previous_count && n > E820_MAX_ENTRIES) {
            // Room for the worst case (nothing merges); the allocation may
            // itself grow the map, so read it again afterwards.
            if (extension)
                efi_pool_free(extension);
            extension_size = extension_bytes(n);
            if (efi_is_error(efi_pool_alloc(extension_size, &extension))) {
                efi_pool_free(map);
                return efi_exit_result::failed;
            }
            efi_pool_free(map);
            previous_count = n;
            continue;
        }

        fill_efi_info(bp, system_table, firmware_is_64bit, map, map_size, descriptor_size, version);
        // The key is valid only for the current map. Any allocation or free between reading the
        // map and this call could make it stale, so nothing is placed between them but the filling
        // of efi_info.
        efi_status status = efi_call(efi_services()->ExitBootServices, image_handle, key);
        if (!efi_is_error(status))
            break;
        // The map changed since it was read (or the firmware refused for
        // another reason): read it once more and try again, once.
        efi_pool_free(map);
        if (retried)
            return efi_exit_result::failed;
        retried = true;
        previous_count = n;
    }

    bp->alt_mem_k = 0x8000;
    // Boot services have ended, so a failure from here on has its own result and the caller must
    // not print.
    if (!efi_convert_memory_map(bp, extension, extension_size))
        return efi_exit_result::failed_after;
    return efi_exit_result::done;
}
