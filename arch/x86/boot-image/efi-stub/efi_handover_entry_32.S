/* efi_handover_entry_32: the handover entry of a boot loader running on
 * 32-bit UEFI firmware, at offset 0x190 of the head (the header's
 * handover_offset).
 *
 * Expects: 32-bit protected mode as the firmware runs it (flat code at 0x10
 * and flat data at 0x18 in its GDT; paging off, or on with memory mapped one
 * to one, as the IA-32 binding allows); on the stack, from the top, a return
 * address, the image handle, the system table and the address of
 * boot_params, 32 bits each.
 * Leaves: the handle and the system table in efi_services_32; the firmware's
 * GDT, CR0, CR3 and CR4 in efi_firmware_gdt and efi_firmware_paging, which
 * efi_call_gate32 puts back for every call; efi_entry_services naming
 * efi_services_32; the loader's stack and six pages from the firmware for
 * the long-mode page tables in efi_handover_stack and
 * efi_handover_page_tables; paging off. Jumps to decompressor_start_32 with
 * ESI = boot_params, which then enters long mode and goes on at
 * efi_entry_continue. Never returns; a system table without UEFI's
 * signature, or no pages for the tables, halts.
 *
 * Until efi_main has claimed the memory the decompressor works in, nothing
 * but the firmware's memory is ours: the stub runs on the loader's stack
 * and on page tables the firmware handed out, never in the area from R or
 * from K on, which the firmware may still give away and the move of the
 * image may land on.
 *
 * The head is linked at 0, so R + a link-time offset (absolute symbols of
 * decompressor.ld) is a run-time address. */
#include "decompressor/head_defs.h"

#define CR0_PG_BIT                  31
#define EFI_SYSTEM_TABLE_SIGNATURE_LOW  0x20494249  /* "IBI SYST" */
#define EFI_SYSTEM_TABLE_SIGNATURE_HIGH 0x54535953
#define SYSTEM_TABLE_BOOT_SERVICES  0x3C    /* IA-32 layouts */
#define BOOT_SERVICES_ALLOCATE_PAGES 0x20
#define ALLOCATE_MAX_ADDRESS        1
#define EFI_LOADER_DATA             2

    .code32
    .section .head.efi_handover_entry_32, "ax"
    .globl efi_handover_entry_32
    .type efi_handover_entry_32, @function
efi_handover_entry_32:
    popl %ecx                       /* the loader's return address: unused */
    popl %ecx                       /* image handle */
    popl %edx                       /* system table */
    popl %esi                       /* boot_params */
    movl %esp, %edi                 /* the loader's stack, ours from here */

    /* The record's `scratch` field takes the call's return address. */
    leal BP_SCRATCH_END(%esi), %esp
    call 1f
1:  popl %ebp
    subl $(1b - efi_handover_entry_32 + efi_handover_entry_32_offset), %ebp   /* EBP = R */
    movl %edi, %esp
    jmp efi_handover_entry_32_body
    .size efi_handover_entry_32, . - efi_handover_entry_32

/* The rest, past the fixed entry offsets. EBP = R, ESI = boot_params, ECX =
 * image handle, EDX = system table, ESP the loader's stack. */
    .section .text.efi_handover_entry_32, "ax"
    .type efi_handover_entry_32_body, @function
efi_handover_entry_32_body:
    /* The upper halves stay zero, as in the file. */
    movl %ecx, efi_services_32_offset(%ebp)
    movl %edx, (efi_services_32_offset + 8)(%ebp)

    sgdt efi_firmware_gdt_offset(%ebp)
    movl %cr0, %eax
    movl %eax, efi_firmware_paging_offset(%ebp)
    movl %cr3, %eax
    movl %eax, (efi_firmware_paging_offset + 4)(%ebp)
    movl %cr4, %eax
    movl %eax, (efi_firmware_paging_offset + 8)(%ebp)

    leal efi_services_32_offset(%ebp), %eax
    movl %eax, efi_entry_services_offset(%ebp)
    movl $0, (efi_entry_services_offset + 4)(%ebp)

    /* Before the first read through it (efi_main checks it again). */
    cmpl $EFI_SYSTEM_TABLE_SIGNATURE_LOW, (%edx)
    jne 3f
    cmpl $EFI_SYSTEM_TABLE_SIGNATURE_HIGH, 4(%edx)
    jne 3f

    /* AllocatePages(AllocateMaxAddress, EfiLoaderData, 6, &address), the
     * address below 4 GiB for CR3, called here directly under the IA-32
     * convention (EBX, ESI, EDI and EBP survive). */
    pushl $0
    pushl $0xFFFFFFFF               /* the 64-bit address: the maximum, then the pages */
    movl %esp, %ebx
    pushl %ebx
    pushl $PAGE_TABLE_PAGES
    pushl $EFI_LOADER_DATA
    pushl $ALLOCATE_MAX_ADDRESS
    movl SYSTEM_TABLE_BOOT_SERVICES(%edx), %eax
    cld
    call *BOOT_SERVICES_ALLOCATE_PAGES(%eax)
    addl $16, %esp
    testl %eax, %eax
    popl %ecx                       /* the pages' address */
    popl %edx
    jnz 3f
    movl %ecx, efi_handover_page_tables_offset(%ebp)
    movl %esp, efi_handover_stack_offset(%ebp)

    /* Long mode will run under the firmware's 32-bit IDT: no interrupt may
     * come (decompressor_start_32 leaves them alone for a loader that keeps
     * its segments). decompressor_start_32 wants paging off; the firmware
     * maps this code one to one, so the next fetch is the same byte either
     * way. */
    cli
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0

    jmp *%ebp                       /* decompressor_start_32 */

3:  cli
    hlt
    jmp 3b
    .size efi_handover_entry_32_body, . - efi_handover_entry_32_body

/* Read by decompressor_start_32 (through R + offset): 0 on every other
 * road, which keeps its stack and page tables in the image's own area. In
 * initialised data, as nothing clears the BSS before they are read. */
    .section .data.efi_handover_entry_32, "aw"
    .balign 4
    .globl efi_handover_stack
efi_handover_stack:
    .long 0
    .globl efi_handover_page_tables
efi_handover_page_tables:
    .long 0

    .section .note.GNU-stack, "", @progbits
