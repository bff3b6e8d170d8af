/* Offsets of efi_service_table and boot_params that the EFI entries'
 * assembly uses; efi_main.cpp checks them against the records. */
#pragma once

#define EFI_TABLE_IMAGE_HANDLE  0
#define EFI_TABLE_SYSTEM_TABLE  8
#define EFI_TABLE_CALL_GATE     88

#define BP_CODE32_START         0x214

/* The body of decompressor_start_64, from decompressor_start_32. */
#define DECOMPRESSOR_START_64_BODY 0x2A0
