/* efi_handover_entry_32: the handover entry of a boot loader running on
 * 32-bit UEFI firmware, at offset 0x190 of the head (the header's
 * handover_offset).
 *
 * Expects: 32-bit protected mode as the firmware runs it (flat code at 0x10
 * and flat data at 0x18 in its GDT, paging off); on the stack, from the top,
 * a return address, the image handle, the system table and the address of
 * boot_params, 32 bits each.
 * Leaves: the handle and the system table in efi_services_32, the firmware's
 * GDT in efi_firmware_gdt for efi_call_gate32, efi_entry_services naming
 * efi_services_32; jumps to decompressor_start_32 with ESI = boot_params,
 * which then enters long mode and goes on at efi_entry_continue. Never
 * returns.
 *
 * The head is linked at 0, so R + a link-time offset (absolute symbols of
 * decompressor.ld) is a run-time address. */
#include "decompressor/head_defs.h"

    .code32
    .section .head.efi_handover_entry_32, "ax"
    .globl efi_handover_entry_32
    .type efi_handover_entry_32, @function
efi_handover_entry_32:
    popl %ecx                       /* the loader's return address: unused */
    popl %ecx                       /* image handle */
    popl %edx                       /* system table */
    popl %esi                       /* boot_params */

    /* The record's `scratch` field takes the call's return address. */
    leal BP_SCRATCH_END(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - efi_handover_entry_32 + efi_handover_entry_32_offset), %ebp   /* EBP = R */

    /* The upper halves stay zero, as in the file. */
    movl %ecx, efi_services_32_offset(%ebp)
    movl %edx, (efi_services_32_offset + 8)(%ebp)

    sgdt efi_firmware_gdt_offset(%ebp)

    leal efi_services_32_offset(%ebp), %eax
    movl %eax, efi_entry_services_offset(%ebp)
    movl $0, (efi_entry_services_offset + 4)(%ebp)

    jmp *%ebp                       /* decompressor_start_32 */
    .size efi_handover_entry_32, . - efi_handover_entry_32

    .section .note.GNU-stack, "", @progbits
