// A small 32-bit UEFI firmware of the test loader's own: the system table,
// the boot services, the console and the graphics output that the EFI stub
// calls on the handover road, in the IA-32 layouts, called in 32-bit
// protected mode without paging under the IA-32 convention. It lets the
// loader enter the image through the 32-bit handover entry as a boot
// loader on 32-bit firmware would.
#pragma once

#include <stdint.h>

struct efi32_platform {
    uint32_t memory_top;      // end of RAM below 4 GiB
    uint32_t image_start;     // the protected-mode part as loaded
    uint32_t image_size;      // init_size: what the image may use from there
    uint32_t firmware_end;    // the loader, its module and its data end below this
    bool exit_always_stale;   // every ExitBootServices finds the map key stale
};

// Builds the firmware's tables and memory map; returns the system table.
uint32_t efi32_firmware_start(const efi32_platform &platform);

// The handle of the loaded image, as the firmware hands it to the loader.
uint32_t efi32_image_handle();

// Null when running as IA-32 firmware is called (32-bit protected mode,
// paging and long mode off, code 0x10, data 0x18), else what is wrong.
const char *efi32_mode_fault();
