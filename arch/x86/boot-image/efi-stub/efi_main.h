// The stub's two top-level steps, called from the entries' assembly: the
// record built on the application road, and the main sequence every road
// runs before it enters the decompressor.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

#include "efi-stub/efi_services.h"

extern "C" {

// The head's run address, kept by the entries (code32_start holds only 32
// bits of it).
extern uint64_t efi_image_run_address;

// A boot_params record for the image that the firmware started as an
// application: the image's setup header, the command line from its load
// options and the "initrd=" files. Returns its address, or 0.
uint64_t efi_build_boot_params(efi_service_table *table);

// Completes `bp` with the graphics, the option ROMs and the memory map,
// moves the image to pref_address when it lies elsewhere, leaves the boot
// services and loads a descriptor table of its own, interrupts off. Returns
// the record's address, or 0.
uint64_t efi_main(efi_service_table *table, boot_params *bp);

} // extern "C"

// The size of the block whose first 4096 bytes are the record.
constexpr uint64_t efi_boot_params_block_size = 0x4000;
// The stub's descriptor table: its size, which is also the limit it loads.
constexpr uint64_t efi_gdt_size = 0x800;

// Makes `table` the one in use (and its SystemTable efi_system_table) and,
// when the system table carries UEFI's signature, fills it from the firmware.
// False, with nothing filled, for a wrong signature.
bool efi_use_services(efi_service_table *table);
