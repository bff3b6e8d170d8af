/* efi_call_gate32(function, a1, a2, a3, a4, a5): one call into 32-bit UEFI
 * firmware from the stub's long mode.
 *
 * Expects: 64-bit mode (System V convention: function in RDI, arguments in
 * RSI, RDX, RCX, R8, R9), the image, this stack and every argument address
 * below 4 GiB and identity-mapped, efi_firmware_gdt holding the firmware's
 * descriptor table (flat 32-bit code at 0x10, flat data at 0x18) and
 * efi_firmware_paging its CR0, CR3 and CR4 (all as the handover entry found
 * them).
 * Does: leaves long mode for 32-bit protected mode, puts the firmware's
 * CR4, CR3 and CR0 back (its paging on again if it ran with paging: the
 * IA-32 binding lets it, memory mapped one to one), calls the function
 * under the IA-32 convention with the low halves of a1..a5 on the stack,
 * turns that paging off again and comes back into long mode on the stub's
 * own CR4, CR3 and CR0 through efi_thunk_gdt.
 * Leaves: 64-bit mode, the stub's GDT and control registers, DS/ES/SS as
 * they were, interrupts off, RAX = the firmware's 32-bit status widened to
 * a 64-bit one.
 *
 * One call at a time: the return road is kept in fixed slots. */
#include "decompressor/head_defs.h"

#define CR0_PG_BIT 31

/* The frame, from the stack pointer at the firmware call upwards. */
#define FRAME_ARGS        0     /* five 32-bit arguments, 32 bytes reserved */
#define FRAME_SELECTORS   32    /* DS, ES, SS, 8 bytes each */
#define FRAME_RESUME      56    /* 32-bit address of the 64-bit resume point */
#define FRAME_THUNK_GDT   60    /* 32-bit address of efi_thunk_gdt */
#define FRAME_FIRMWARE    64    /* the firmware's CR0, CR3, CR4 */
#define FRAME_STUB        76    /* the stub's CR0, CR3, CR4 */
#define FRAME_STATE_SIZE  40    /* from FRAME_RESUME, 8 bytes to spare */
#define CR0_SLOT          0
#define CR3_SLOT          4
#define CR4_SLOT          8

    .code64
    .section .text.efi_call_gate32, "ax"
    .globl efi_call_gate32
    .type efi_call_gate32, @function
efi_call_gate32:
    pushq %rbp
    pushq %rbx
    /* R12-R15 are the caller's and do not survive a passage through
     * legacy protected mode; RBX and RBP lose their upper halves there. */
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15

    /* The way back, read from 32-bit code after the call. */
    leaq efi_thunk_gdt(%rip), %rax
    movl %eax, 2(%rax)
    leaq efi_thunk_resume_64(%rip), %r10
    subq $FRAME_STATE_SIZE, %rsp
    movl %r10d, (%rsp)
    movl %eax, 4(%rsp)
    /* Both sets of control registers: the stub's tables lie below 4 GiB
     * (the low halves are the registers). */
    movl efi_firmware_paging + CR0_SLOT(%rip), %eax
    movl %eax, (FRAME_FIRMWARE - FRAME_RESUME + CR0_SLOT)(%rsp)
    movl efi_firmware_paging + CR3_SLOT(%rip), %eax
    movl %eax, (FRAME_FIRMWARE - FRAME_RESUME + CR3_SLOT)(%rsp)
    movl efi_firmware_paging + CR4_SLOT(%rip), %eax
    movl %eax, (FRAME_FIRMWARE - FRAME_RESUME + CR4_SLOT)(%rsp)
    movq %cr0, %rax
    movl %eax, (FRAME_STUB - FRAME_RESUME + CR0_SLOT)(%rsp)
    movq %cr3, %rax
    movl %eax, (FRAME_STUB - FRAME_RESUME + CR3_SLOT)(%rsp)
    movq %cr4, %rax
    movl %eax, (FRAME_STUB - FRAME_RESUME + CR4_SLOT)(%rsp)

    movl %ss, %eax
    pushq %rax
    movl %es, %eax
    pushq %rax
    movl %ds, %eax
    pushq %rax

    /* The IA-32 argument layout: one 32-bit word per argument. */
    subq $32, %rsp
    movl %esi, 0(%rsp)
    movl %edx, 4(%rsp)
    movl %ecx, 8(%rsp)
    movl %r8d, 12(%rsp)
    movl %r9d, 16(%rsp)
    movl %edi, %ebx                 /* the function; survives until the call */

    sgdt efi_thunk_saved_gdt(%rip)
    leaq 2f(%rip), %rax
    movq %rax, efi_thunk_resume(%rip)

    /* Into compatibility mode on the firmware's 32-bit code segment. */
    lgdt efi_firmware_gdt(%rip)
    pushq $0x10
    leaq 1f(%rip), %rax
    pushq %rax
    lretq

    .code32
1:  movl $0x18, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %cr3, %eax                 /* flush the TLB before paging goes */
    movl %eax, %cr3
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl $MSR_EFER, %ecx
    rdmsr
    btrl $EFER_LME_BIT, %eax
    wrmsr
    /* 32-bit protected mode, paging off. Now the firmware's own state:
     * CR4 (PAE or not) and CR3 first, then CR0, which turns its paging on
     * when it ran with paging. This code and the stack are mapped one to
     * one there too. */
    movl (FRAME_FIRMWARE + CR4_SLOT)(%esp), %eax
    movl %eax, %cr4
    movl (FRAME_FIRMWARE + CR3_SLOT)(%esp), %eax
    movl %eax, %cr3
    movl (FRAME_FIRMWARE + CR0_SLOT)(%esp), %eax
    movl %eax, %cr0

    call *%ebx
    movl %eax, %edi                 /* the status: EDI is callee-saved */

    /* The firmware's paging off before anything is written (its tables
     * may map the image read-only), then long mode on the stub's own
     * CR4, CR3 and CR0. */
    cli
    movl %cr0, %eax
    btrl $CR0_PG_BIT, %eax
    movl %eax, %cr0
    movl FRAME_THUNK_GDT(%esp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)
    movl (FRAME_STUB + CR4_SLOT)(%esp), %eax
    movl %eax, %cr4
    movl (FRAME_STUB + CR3_SLOT)(%esp), %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr
    xorl %eax, %eax
    lldt %ax
    pushl $GDT_CODE_64
    pushl (FRAME_RESUME + 4)(%esp)
    movl (FRAME_STUB + CR0_SLOT + 8)(%esp), %eax
    movl %eax, %cr0                 /* long mode again, compatibility mode */
    lret

    .code64
efi_thunk_resume_64:
    /* The upper halves of RSP and RDI are undefined after the passage. */
    movl %esp, %esp
    movl %edi, %eax
    jmpq *efi_thunk_resume(%rip)

2:  addq $32, %rsp
    lgdt efi_thunk_saved_gdt(%rip)
    popq %rcx
    movl %ecx, %ds
    popq %rcx
    movl %ecx, %es
    popq %rcx
    movl %ecx, %ss
    addq $FRAME_STATE_SIZE, %rsp

    /* Bits 28-31 of the 32-bit status move to 60-63; the low 28 stay. */
    movl %eax, %edx
    andl $0xF0000000, %edx
    shlq $32, %rdx
    andl $0x0FFFFFFF, %eax
    orq %rdx, %rax

    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size efi_call_gate32, . - efi_call_gate32

/* The gate's data, in initialised data so that the entries may use it
 * before anything clears the BSS. */
    .section .data.efi_call_gate32, "aw"
    .balign 8
/* The firmware's GDT pseudo-descriptor as efi_handover_entry_32 found it
 * (6 bytes); the zeros after it make it a correct 10-byte one for LGDT in
 * 64-bit mode. */
    .globl efi_firmware_gdt
efi_firmware_gdt:
    .fill 16, 1, 0
/* The firmware's CR0, CR3 and CR4 as efi_handover_entry_32 found them. */
    .globl efi_firmware_paging
efi_firmware_paging:
    .long 0, 0, 0
    .globl efi_thunk_saved_gdt
efi_thunk_saved_gdt:
    .fill 10, 1, 0
    .balign 8
    .globl efi_thunk_resume
efi_thunk_resume:
    .quad 0
/* Used only to re-enter long mode: the first eight bytes are its own LGDT
 * operand (limit 0x30, the base written before each load). */
    .globl efi_thunk_gdt
efi_thunk_gdt:
    .word 0x30
    .long 0
    .word 0
    LONG_MODE_GDT_DESCRIPTORS
    .size efi_thunk_gdt, . - efi_thunk_gdt

    .section .note.GNU-stack, "", @progbits
