// A small 32-bit UEFI firmware of the test loader's own: the system table,
// the boot services, the console and the graphics output that the EFI stub
// calls on the handover road, in the IA-32 layouts, called in 32-bit
// protected mode under the IA-32 convention, with paging off or (as the
// IA-32 binding allows, and as OVMF for IA-32 runs) on, memory mapped one
// to one. It lets the loader enter the image through the 32-bit handover
// entry as a boot loader on 32-bit firmware would.
#pragma once

#include <stdint.h>

// How the firmware runs: paging off, or on over an identity map of the
// first 4 GiB in 4 MiB pages (CR4.PSE, no PAE) or in 2 MiB pages (PAE).
enum class efi32_paging { off, nopae, pae };

struct efi32_platform {
    uint32_t memory_top;      // end of RAM below 4 GiB
    uint32_t image_start;     // the protected-mode part as loaded
    uint32_t image_size;      // init_size: what the image may use from there
    uint32_t firmware_end;    // the loader, its module and its data end below this
    bool exit_always_stale;   // every ExitBootServices finds the map key stale
};

// Builds the firmware's tables and memory map; returns the system table.
uint32_t efi32_firmware_start(const efi32_platform &platform);

// Puts the processor into the firmware's paging mode (page tables of its
// own, CR0.WP with paging as OVMF for IA-32 has it) and keeps CR0, CR3 and
// CR4 as every service must find them; efi32_paging_off leaves paging again
// (for the loader's own switch to long mode).
void efi32_paging_on(efi32_paging mode);
void efi32_paging_off();
// The control registers the firmware runs with, as the handover entry would
// find them: CR0, CR3, CR4.
void efi32_paging_state(uint32_t state[3]);

// The handle of the loaded image, as the firmware hands it to the loader.
uint32_t efi32_image_handle();

// Null when running as IA-32 firmware is called (32-bit protected mode, long
// mode off, CR0, CR3 and CR4 the firmware's own, code 0x10, data 0x18),
// else what is wrong.
const char *efi32_mode_fault();
