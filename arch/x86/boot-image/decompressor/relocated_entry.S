/* relocated_entry: the decompressor's first code in its copy at T.
 *
 * Entered by a jump from decompressor_start_64 with RSI = boot_params,
 * RBX = K, RBP = T, RSP = the top of the copy's decompressor_stack (empty,
 * 16-byte aligned), interrupts off, DF clear. Clears the copy's BSS, makes
 * global_address_table absolute, inflates and loads the kernel through
 * decompress_kernel and jumps to the kernel's entry with RSI = the record.
 * Never returns. */

    .code64
    .section .text.relocated_entry, "ax"
    .globl relocated_entry
    .type relocated_entry, @function
relocated_entry:
    /* The BSS holds the stack too; nothing is on it yet. The page tables
     * lie past the BSS and stay in force. */
    leaq decompressor_bss_start(%rip), %rdi
    movl $decompressor_bss_size, %ecx
    shrl $3, %ecx
    xorl %eax, %eax
    rep stosq

    /* The table holds link-time addresses, offsets from 0: add T. */
    leaq global_address_table_start(%rip), %rdi
    leaq global_address_table_end(%rip), %rcx
1:  cmpq %rcx, %rdi
    jae 2f
    addq %rbp, (%rdi)
    addq $8, %rdi
    jmp 1b
2:
    movq %rsi, %r12                 /* callee-saved: the record for the kernel */
    movq %rsi, %rdi                 /* boot_params */
    leaq decompressor_heap(%rip), %rsi
    leaq payload_start(%rip), %rdx
    movl $payload_length, %ecx
    movq %rbx, %r8                  /* output address K */
    call decompress_kernel

    movq %r12, %rsi
    jmp *%rax
    .size relocated_entry, . - relocated_entry

/* halt_forever: HLT in an endless loop, for the head's fatal ends. Its
 * bytes (F4 EB FD) mean the same in 32-bit and 64-bit mode, so the 32-bit
 * entry jumps here too. */
    .section .text.halt_forever, "ax"
    .globl halt_forever
    .type halt_forever, @function
halt_forever:
1:  hlt
    jmp 1b
    .size halt_forever, . - halt_forever
