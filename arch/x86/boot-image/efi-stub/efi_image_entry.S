/* efi_image_entry, the PE entry point at offset 0x210 of the head, and
 * efi_entry_continue at 0x260, where every EFI road joins.
 *
 * The head is linked at 0, so the run address of decompressor_start_32 is
 * the load offset; every reference below is RIP-relative. */
#include "efi-stub/efi_entry_defs.h"

    .code64
    .section .head.efi_image_entry, "ax"

/* Entered by the firmware as a UEFI application (x64 convention): RCX =
 * image handle, RDX = system table, boot services active. */
    .globl efi_image_entry
    .type efi_image_entry, @function
efi_image_entry:
    jmp efi_image_entry_body
    .size efi_image_entry, . - efi_image_entry

/* Entered from decompressor_start_32 after its switch to long mode on the
 * 32-bit handover road: ESI = boot_params and ESP the stack, both below
 * 4 GiB (the upper halves of RSI and RSP are undefined after the mode
 * switch), efi_entry_services set. */
    .org 0x50, 0xcc
    .globl efi_entry_continue
    .type efi_entry_continue, @function
efi_entry_continue:
    movl %esi, %esi
    movl %esp, %esp
    jmp efi_entry_continue_64
    .size efi_entry_continue, . - efi_entry_continue

    .section .text.efi_image_entry, "ax"
efi_image_entry_body:
    movq %rcx, (efi_services_64 + EFI_TABLE_IMAGE_HANDLE)(%rip)
    movq %rdx, (efi_services_64 + EFI_TABLE_SYSTEM_TABLE)(%rip)
    leaq efi_services_64(%rip), %rdi
    movq %rdi, efi_entry_services(%rip)
    call efi_relocate_gate

    andq $-16, %rsp
    call efi_build_boot_params      /* RDI = efi_services_64 */
    testq %rax, %rax
    jz efi_entry_halt
    leaq decompressor_start_32(%rip), %rcx
    movl %ecx, BP_CODE32_START(%rax)
    movq %rax, %rsi
    jmp efi_entry_continue_relocated

/* RSI = boot_params at any address, efi_entry_services set. */
    .globl efi_entry_continue_64
efi_entry_continue_64:
    movq efi_entry_services(%rip), %rdi
    call efi_relocate_gate
efi_entry_continue_relocated:
    movq efi_entry_services(%rip), %rdi
    andq $-16, %rsp
    call efi_main                   /* (table, boot_params) */
    testq %rax, %rax
    jz efi_entry_halt

    /* Into the body of decompressor_start_64 of the image as it now lies:
     * efi_main may have moved it and changed code32_start. */
    movl BP_CODE32_START(%rax), %ecx
    addq $DECOMPRESSOR_START_64_BODY, %rcx
    movq %rax, %rsi
    jmp *%rcx

/* RDI = the service table: its call_gate, an offset from the head in the
 * file, becomes an address. Also keeps the head's full run address, which
 * the 32-bit code32_start cannot hold above 4 GiB. Keeps RSI and RDI. */
efi_relocate_gate:
    leaq decompressor_start_32(%rip), %rax
    addq %rax, EFI_TABLE_CALL_GATE(%rdi)
    movq %rax, efi_image_run_address(%rip)
    ret

/* A failed road stops here for good: the steps before have turned off the
 * firmware's watchdog where the boot services still ran, and with
 * interrupts off no firmware timer event (another watchdog, a reset) runs
 * either. */
efi_entry_halt:
    cli
1:  hlt
    jmp 1b

    .section .note.GNU-stack, "", @progbits
