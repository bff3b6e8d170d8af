// The boot_params record of the application road, where nobody prepared one.
#include <stddef.h>

#include "decompressor/string_routines.h"
#include "efi-stub/efi_cmdline.h"
#include "efi-stub/efi_console.h"
#include "efi-stub/efi_files.h"
#include "efi-stub/efi_handles.h"
#include "efi-stub/efi_main.h"
#include "efi-stub/efi_memory.h"

namespace {

constexpr uint8_t LOADER_TYPE_EFI_STUB = 0x21;
// The image's bytes from the setup header's `jump` to the end of its sector.
constexpr uint64_t HEADER_SECTOR_START = 0x200;
constexpr uint64_t HEADER_SECTOR_BYTES = 0x200;

} // namespace

// Both globals are set before the signature check, so they stay set when false is returned; the
// service table itself is filled only after the first eight bytes of the system table match.
bool efi_use_services(efi_service_table *table)
{
    efi_active_services = table;
    efi_system_table = table->SystemTable;
    if (efi_load64(efi_system_table) != EFI_SYSTEM_TABLE_SIGNATURE)
        return false;
    efi_service_table_fill(table);
    return true;
}

namespace {

// The record, once the table is in use; 0 on a failure, which has said why.
uint64_t build(efi_service_table *table)
{
    uint64_t st = efi_system_table;

    uint64_t loaded_image;
    if (efi_is_error(efi_handle_protocol(table->ImageHandle, EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                         &loaded_image))) {
        efi_print_ascii(st, "Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return 0;
    }

    uint64_t block = 0;
    if (efi_is_error(efi_alloc_lowmem(st, efi_boot_params_block_size, 1, &block))) {
        efi_print_ascii(st, "Failed to alloc lowmem for boot params\n");
        return 0;
    }
    boot::memset(hw::phys(block), 0, efi_boot_params_block_size);
    uint64_t image_base = efi_read_member(loaded_image, efi_loaded_image_members::ImageBase);
    boot::memcpy(hw::phys(block + HEADER_SECTOR_START), hw::phys(image_base + HEADER_SECTOR_START),
                 HEADER_SECTOR_BYTES);

    // The rest is zero from the clearing above (ramdisk fields,
    // apm_bios_info, sys_desc_table among them).
    boot_params *bp = reinterpret_cast<boot_params *>(hw::phys(block));
    bp->hdr.root_flags = 1;
    bp->hdr.vid_mode = 0xFFFF;
    bp->hdr.boot_flag = 0xAA55;
    bp->hdr.type_of_loader = LOADER_TYPE_EFI_STUB;

    int32_t cmdline_size = 0;
    uint64_t cmdline = efi_load_options_to_cmdline(st, loaded_image, &cmdline_size);
    if (!cmdline) {
        efi_free_pages(st, efi_boot_params_block_size, block);
        return 0;
    }
    bp->hdr.cmd_line_ptr = static_cast<uint32_t>(cmdline);
    bp->ext_cmd_line_ptr = static_cast<uint32_t>(cmdline >> 32);
    const char *line = reinterpret_cast<const char *>(hw::phys(cmdline));
    efi_scan_options(line);

    // The files go below the header's limit; a kernel that may live above
    // 4 GiB takes them anywhere when that fails.
    uint64_t files = 0, files_size = 0;
    efi_status status = efi_load_cmdline_files(st, loaded_image, line, "initrd=",
                                               bp->hdr.initrd_addr_max, &files, &files_size);
    if (efi_is_error(status) && (bp->hdr.xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G)) {
        efi_print_ascii(st, "Trying to load files to higher address\n");
        status = efi_load_cmdline_files(st, loaded_image, line, "initrd=", ~0ull, &files,
                                        &files_size);
    }
    if (efi_is_error(status)) {
        efi_free_pages(st, static_cast<uint64_t>(cmdline_size), cmdline);
        efi_free_pages(st, efi_boot_params_block_size, block);
        return 0;
    }
    bp->hdr.ramdisk_image = static_cast<uint32_t>(files);
    bp->ext_ramdisk_image = static_cast<uint32_t>(files >> 32);
    bp->hdr.ramdisk_size = static_cast<uint32_t>(files_size);
    bp->ext_ramdisk_size = static_cast<uint32_t>(files_size >> 32);
    return block;
}

} // namespace

extern "C" uint64_t efi_build_boot_params(efi_service_table *table)
{
    if (!efi_use_services(table))
        return 0;
    uint64_t block = build(table);
    // The entry halts on 0, the boot services still running.
    if (!block)
        efi_disarm_watchdog();
    return block;
}
