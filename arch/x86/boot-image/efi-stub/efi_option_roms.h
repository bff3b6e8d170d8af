// The PCI option ROMs the firmware holds, as setup_data records for the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <asm/bootparam.h>

// setup_data of type 3: one device's identity and a copy of its ROM image.
struct __attribute__((packed)) option_rom_record {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint16_t vendor;
    uint16_t devid;
    uint32_t reserved;
    uint64_t rom_size;
    uint64_t segment;
    uint64_t bus;
    uint64_t device;
    uint64_t function;
    uint8_t rom_image[];
};
static_assert(offsetof(option_rom_record, next) == 0);
static_assert(offsetof(option_rom_record, type) == 8);
static_assert(offsetof(option_rom_record, len) == 12);
static_assert(offsetof(option_rom_record, vendor) == 16);
static_assert(offsetof(option_rom_record, devid) == 18);
static_assert(offsetof(option_rom_record, rom_size) == 24);
static_assert(offsetof(option_rom_record, segment) == 32);
static_assert(offsetof(option_rom_record, bus) == 40);
static_assert(offsetof(option_rom_record, device) == 48);
static_assert(offsetof(option_rom_record, function) == 56);
static_assert(offsetof(option_rom_record, rom_image) == 64);

// Appends one record per PCI I/O handle with a ROM to the setup_data chain.
void efi_collect_option_roms(boot_params *bp);
