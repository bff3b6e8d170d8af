/* efi_handover_entry_64: the handover entry of a boot loader running on
 * 64-bit UEFI firmware, handover_offset past decompressor_start_64 (0x390).
 *
 * Expects: 64-bit mode under the firmware's page tables, boot services
 * active; System V convention: RDI = image handle, RSI = system table,
 * RDX = the loader's boot_params, its setup header filled and code32_start
 * the run address of decompressor_start_32.
 * Leaves: the handle and the system table in efi_services_64,
 * efi_entry_services naming it; goes on in the shared tail with RSI = the
 * record, taken as it is. Never returns. */
#include "efi-stub/efi_entry_defs.h"

    .code64
    .section .head.efi_handover_entry_64, "ax"
    .globl efi_handover_entry_64
    .type efi_handover_entry_64, @function
efi_handover_entry_64:
    movq %rdi, (efi_services_64 + EFI_TABLE_IMAGE_HANDLE)(%rip)
    movq %rsi, (efi_services_64 + EFI_TABLE_SYSTEM_TABLE)(%rip)
    leaq efi_services_64(%rip), %rax
    movq %rax, efi_entry_services(%rip)
    movq %rdx, %rsi
    jmp efi_entry_continue_64
    .size efi_handover_entry_64, . - efi_handover_entry_64

    .section .note.GNU-stack, "", @progbits
