// PCI option-ROM records.
#include "efi-stub/efi_option_roms.h"

#include "decompressor/string_routines.h"
#include "efi-stub/efi_console.h"
#include "efi-stub/efi_handles.h"
#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_services.h"
#include "efi-stub/efi_setup_data.h"

namespace {

// EFI_PCI_IO_PROTOCOL members.
constexpr efi_member pci_Read = {0x18, 0x30};
constexpr efi_member pci_GetLocation = {0x38, 0x70};
constexpr efi_member pci_Attributes = {0x3C, 0x78};
constexpr efi_member pci_RomSize = {0x48, 0x90}; // UINT64 in both layouts
// Eight bytes after RomSize in both layouts, as RomSize is 64 bits wide in each.
constexpr efi_member pci_RomImage = {0x50, 0x98};

constexpr uint64_t EfiPciIoWidthUint16 = 1;
constexpr uint64_t EfiPciIoAttributeOperationGet = 0;
constexpr uint32_t setup_data_pci = 3;

// The attributes themselves are dropped; only the status counts, and a device whose query fails
// gets no record.
efi_status get_attributes(uint64_t pci)
{
    uint64_t attributes = 0;
    uint64_t entry = efi_read_member(pci, pci_Attributes);
    // The 64-bit Attributes argument by value: two words, low then high, on
    // 32-bit firmware.
    if (efi_firmware_is_64bit())
        return efi_call(entry, pci, EfiPciIoAttributeOperationGet, 0, efi_word(&attributes));
    return efi_call(entry, pci, EfiPciIoAttributeOperationGet, 0, 0, efi_word(&attributes));
}

// The record for one device, or 0 when it has none or a step failed.
uint64_t read_option_rom(uint64_t handle)
{
    uint64_t pci;
    if (efi_is_error(efi_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci)) || pci == 0)
        return 0;
    if (efi_is_error(get_attributes(pci)))
        return 0;
    bool is_64bit = efi_firmware_is_64bit();
    uint64_t rom_image = efi_read_member(pci, pci_RomImage);
    // Loaded as 8 bytes in either layout; only the offset differs.
    uint64_t rom_size = efi_load64(pci + (is_64bit ? pci_RomSize.x64 : pci_RomSize.ia32));
    if (rom_image == 0 || rom_size == 0)
        return 0;

    uint64_t address;
    // One block holds the 64-byte record and the image right behind it, so a single free undoes
    // everything.
    if (efi_is_error(efi_pool_alloc(rom_size + sizeof(option_rom_record), &address))) {
        efi_print_ascii(efi_system_table, "Failed to alloc mem for rom\n");
        return 0;
    }
    option_rom_record *rom = reinterpret_cast<option_rom_record *>(hw::phys(address));
    // 32-bit firmware writes 4-byte location numbers into 8-byte fields.
    if (!is_64bit)
        boot::memset(rom, 0, sizeof(*rom));
    rom->type = setup_data_pci;
    // Counts what follows the 16-byte setup_data header: a ROM of 65536 bytes gives 65536 + 64 -
    // 16 = 65584.
    rom->len = static_cast<uint32_t>(rom_size + sizeof(option_rom_record) - sizeof(setup_data));
    rom->next = 0;
    rom->rom_size = rom_size;

    uint64_t pci_read = efi_read_member(pci, pci_Read);
    // One 16-bit read at offset 0 of PCI configuration space, the vendor ID; the device ID follows
    // at offset 2.
    if (efi_is_error(efi_call(pci_read, pci, EfiPciIoWidthUint16, 0, 1, efi_word(&rom->vendor)))) {
        efi_print_ascii(efi_system_table, "Failed to read rom->vendor\n");
        efi_pool_free(address);
        return 0;
    }
    if (efi_is_error(efi_call(pci_read, pci, EfiPciIoWidthUint16, 2, 1, efi_word(&rom->devid)))) {
        efi_print_ascii(efi_system_table, "Failed to read rom->devid\n");
        efi_pool_free(address);
        return 0;
    }
    if (efi_is_error(efi_call(efi_read_member(pci, pci_GetLocation), pci, efi_word(&rom->segment),
                              efi_word(&rom->bus), efi_word(&rom->device),
                              efi_word(&rom->function)))) {
        // From the allocation on, each failing step must free the block, since the caller sees
        // only 0.
        efi_pool_free(address);
        return 0;
    }
    // Copied last, when no step that can fail remains.
    boot::memcpy(rom->rom_image, hw::phys(rom_image), rom_size);
    return address;
}

} // namespace

void efi_collect_option_roms(boot_params *bp)
{
    uint64_t byte_count = 0;
    uint64_t list = 0;
    // Called without a buffer to learn the size: EFI_BUFFER_TOO_SMALL is the normal answer when
    // handles exist, and byte_count then holds the bytes needed.
    efi_status status = efi_locate_handles(EFI_PCI_IO_PROTOCOL_GUID, &byte_count, 0);
    if (status == EFI_BUFFER_TOO_SMALL) {
        if (efi_is_error(efi_pool_alloc(byte_count, &list))) {
            efi_print_ascii(efi_system_table, "Failed to alloc mem for pci_handle\n");
            return;
        }
        status = efi_locate_handles(EFI_PCI_IO_PROTOCOL_GUID, &byte_count, list);
    }
    if (efi_is_error(status)) {
        // list is still 0 when the first call failed for another reason.
        if (list)
            efi_pool_free(list);
        return;
    }

    // 24 bytes are three handles on 64-bit firmware, six on 32-bit.
    uint64_t count = byte_count / efi_handle_width();
    for (uint64_t i = 0; i < count; i++) {
        uint64_t record = read_option_rom(efi_handle_at(list, i));
        // One device without a usable ROM doesn't stop the others.
        if (record == 0)
            continue;
        // The record stays allocated, because the chain refers to it from here on; only the handle
        // list is freed.
        efi_setup_data_append(bp, record);
    }
    // Also after a LocateHandle that succeeded without a buffer (no handles).
    if (list)
        efi_pool_free(list);
}
