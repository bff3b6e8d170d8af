/* check_long_mode_cpu: is this processor fit to run the kernel?
 *
 * 32-bit protected mode, flat segments, paging off, a usable stack; no
 * arguments. Returns EAX = 0 when fit, 1 when unfit. Preserves ESI, EBP and
 * ESP and restores the caller's EFLAGS; clobbers EBX, ECX, EDX and EDI.
 * Prints nothing: no console exists this early.
 *
 * On Intel processors that have it, clears the XD Bit Disable bit of
 * IA32_MISC_ENABLE, so that the kernel can use no-execute pages; that write
 * stays in force. */
#include "head_defs.h"

    .code32
    .section .text.check_long_mode_cpu, "ax"
    .globl check_long_mode_cpu
    .type check_long_mode_cpu, @function
check_long_mode_cpu:
    pushfl
    pushl $0
    popfl

    /* CPUID exists when EFLAGS.ID can be toggled. */
    pushfl
    popl %eax
    movl %eax, %ecx
    xorl $EFLAGS_ID, %eax
    pushl %eax
    popfl
    pushfl
    popl %eax
    cmpl %eax, %ecx
    je .Lunfit

    xorl %eax, %eax
    cpuid
    cmpl $1, %eax
    jb .Lunfit

    cmpl $0x756e6547, %ebx          /* "Genu" */
    jne .Lfeatures
    cmpl $0x49656e69, %edx          /* "ineI" */
    jne .Lfeatures
    cmpl $0x6c65746e, %ecx          /* "ntel" */
    jne .Lfeatures

    /* The XD rule: family above 6, any extended family, or family 6 with
     * model 13 or more or any extended model. */
    movl $1, %eax
    cpuid
    movl %eax, %ecx
    shrl $20, %ecx
    andl $0xff, %ecx                /* extended family */
    jnz .Lclear_xd_disable
    movl %eax, %ecx
    shrl $8, %ecx
    andl $0xf, %ecx                 /* family */
    cmpl $6, %ecx
    ja .Lclear_xd_disable
    jb .Lfeatures
    movl %eax, %ecx
    shrl $16, %ecx
    andl $0xf, %ecx                 /* extended model */
    jnz .Lclear_xd_disable
    movl %eax, %ecx
    shrl $4, %ecx
    andl $0xf, %ecx                 /* model */
    cmpl $13, %ecx
    jb .Lfeatures
.Lclear_xd_disable:
    movl $MSR_IA32_MISC_ENABLE, %ecx
    rdmsr
    btrl $MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
    jnc .Lfeatures                  /* already clear: no write */
    wrmsr

.Lfeatures:
    movl $1, %eax
    cpuid
    andl $CPUID_1_EDX_REQUIRED, %edx
    cmpl $CPUID_1_EDX_REQUIRED, %edx
    jne .Lunfit

    movl $0x80000000, %eax
    cpuid
    cmpl $0x80000001, %eax
    jb .Lunfit

    movl $0x80000001, %eax
    cpuid
    btl $CPUID_EXT_LONG_MODE_BIT, %edx
    jnc .Lunfit

    xorl %edi, %edi                 /* fit */
    jmp .Ldone
.Lunfit:
    movl $1, %edi
.Ldone:
    popfl
    movl %edi, %eax
    ret
    .size check_long_mode_cpu, . - check_long_mode_cpu
