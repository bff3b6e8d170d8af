/* jump_to_pm32 (16-bit, EAX = the 32-bit entry, EDX = the record's linear
 * address) and pm32_landing (32-bit), reached by the far jump that follows
 * setting PE. The return address of the call is never used. */

#include "setup_defs.h"

    .code16
    .section .text.jump_to_pm32, "ax"
    .globl jump_to_pm32
    .type jump_to_pm32, @function
jump_to_pm32:
    movl %edx, %esi
    xorl %ebx, %ebx
    movw %cs, %bx
    shll $4, %ebx
    /* The far jump's offset becomes pm32_landing's linear address; jump so
     * the changed bytes are fetched again. */
    addl %ebx, landing_offset
    jmp 1f
1:
    movw $PM_DATA_SELECTOR, %cx
    movw $PM_TSS_SELECTOR, %di
    movl %cr0, %edx
    orb $1, %dl
    movl %edx, %cr0
    .byte 0x66, 0xea          /* ljmpl $PM_CODE_SELECTOR, $pm32_landing */
landing_offset:
    .long pm32_landing
    .word PM_CODE_SELECTOR
    .size jump_to_pm32, . - jump_to_pm32

    .code32
    .type pm32_landing, @function
pm32_landing:
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    /* SS was the setup segment, as CS: the stack pointer becomes linear. */
    addl %ebx, %esp
    ltr %di
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %edi, %edi
    lldt %cx
    jmpl *%eax
    .size pm32_landing, . - pm32_landing
