/* decompressor_start_64: the 64-bit entry of the decompressor.
 *
 * Entered in 64-bit mode with paging, RSI = boot_params, at offset 0x200
 * (from decompressor_start_32 or a 64-bit boot loader) or at the body at
 * offset 0x2A0 (from the EFI entry tail). The entrant's page tables map the
 * image at R, the area from K to K + init_size and the record.
 *
 * Works out K and T again from its own run address, checks the kernel's
 * area (kernel_area.h), moves to a stack in the copy's BSS, copies the
 * decompressor from R up to T and continues in the
 * copy at relocated_entry with RSI = record, RBX = K, RBP = T. The copy goes
 * from the highest word down: T lies above R, so a copy that overlaps its
 * source still reads every word before overwriting it. */
#include "head_defs.h"

    .code64
    .section .head.decompressor_start_64, "ax"
    .globl decompressor_start_64
    .type decompressor_start_64, @function
decompressor_start_64:
    jmp decompressor_start_64_body
    .size decompressor_start_64, . - decompressor_start_64

    .section .head.decompressor_start_64_body, "ax"
    .globl decompressor_start_64_body
    .type decompressor_start_64_body, @function
decompressor_start_64_body:
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs

    leaq decompressor_start_32(%rip), %rbp         /* RBP = R */

    /* K: R rounded up to A (head_defs.h), at least 16 MiB. A minus 1,
     * zero-extended, is the mask. */
    kernel_alignment_to_eax %rsi
    decl %eax
    leaq (%rbp,%rax), %rbx
    notq %rax
    andq %rax, %rbx
    movl $KERNEL_PHYSICAL_BASE, %eax
    cmpq %rax, %rbx
    jae 1f
    movq %rax, %rbx                                 /* RBX = K */
1:
    /* Before anything is written from K on (the stack below is the first
     * thing): the kernel's area must be free of the ramdisk and usable
     * memory, or check_kernel_area stops with the reason. It runs in the
     * image as loaded, on the stack of that image's BSS. */
    leaq decompressor_stack_top_offset(%rbp), %rsp
    andq $-16, %rsp
    pushq $0
    popfq                                           /* interrupts off, DF clear */
    pushq %rsi
    pushq %rsi
    movq %rsi, %rdi
    movq %rbx, %rsi
    call check_kernel_area                          /* keeps RBX and RBP */
    popq %rsi
    popq %rsi

    leaq extract_offset(%rbx), %rdi                 /* RDI = T */

    leaq decompressor_stack_top_offset(%rdi), %rsp
    pushq $0
    popfq                                           /* interrupts off, DF clear */

    pushq %rsi
    movq %rdi, %rdx                                 /* keep T */
    leaq (decompressor_copy_size - 8)(%rbp), %rsi
    leaq (decompressor_copy_size - 8)(%rdi), %rdi
    movl $decompressor_copy_size, %ecx
    shrl $3, %ecx
    std
    rep movsq
    cld
    popq %rsi

    movq %rdx, %rbp                                 /* RBP = T */
    leaq relocated_entry_offset(%rbp), %rax
    jmp *%rax
    .size decompressor_start_64_body, . - decompressor_start_64_body
