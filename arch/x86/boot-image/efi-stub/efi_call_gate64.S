/* efi_call_gate64(function, a1, a2, a3, a4, a5, a6): one call into 64-bit
 * UEFI firmware.
 *
 * Expects: System V convention (function in RDI, a1..a5 in RSI, RDX, RCX,
 * R8, R9, a6 in the first stack slot), DF clear.
 * Does: calls the function under the UEFI x64 convention: a1..a4 in RCX,
 * RDX, R8, R9, a 32-byte shadow area above the return address, a5 and a6
 * above it, the stack 16-byte aligned at the call.
 * Leaves: RAX = the firmware's status as it came; XMM0-XMM5 and CR0 (TS)
 * as they were. The firmware keeps RBX, RBP, RDI, RSI, R12-R15 (its
 * convention), so the caller's callee-saved registers survive. */

#define FRAME_CALLER_RSP  0
#define FRAME_CR0         8
#define FRAME_XMM         16     /* six 16-byte slots */
#define FRAME_SIZE        112
#define CALL_AREA         48     /* shadow area, a5, a6 */

    .code64
    .section .text.efi_call_gate64, "ax"
    .globl efi_call_gate64
    .type efi_call_gate64, @function
efi_call_gate64:
    pushq %rbp
    movq %rsp, %rbp                 /* 8(%rbp): return, 16(%rbp): a6 */
    subq $FRAME_SIZE, %rsp
    andq $-16, %rsp
    movq %rbp, FRAME_CALLER_RSP(%rsp)

    /* The firmware may use SSE: no device-not-available fault on it. */
    movq %cr0, %rax
    movq %rax, FRAME_CR0(%rsp)
    clts
    movdqa %xmm0, (FRAME_XMM + 0 * 16)(%rsp)
    movdqa %xmm1, (FRAME_XMM + 1 * 16)(%rsp)
    movdqa %xmm2, (FRAME_XMM + 2 * 16)(%rsp)
    movdqa %xmm3, (FRAME_XMM + 3 * 16)(%rsp)
    movdqa %xmm4, (FRAME_XMM + 4 * 16)(%rsp)
    movdqa %xmm5, (FRAME_XMM + 5 * 16)(%rsp)

    subq $CALL_AREA, %rsp
    movq %r9, 32(%rsp)              /* a5 */
    movq 16(%rbp), %rax
    movq %rax, 40(%rsp)             /* a6 */
    movq %r8, %r9                   /* a4 */
    movq %rcx, %r8                  /* a3 */
    movq %rsi, %rcx                 /* a1; a2 is in RDX already */
    call *%rdi
    addq $CALL_AREA, %rsp

    movdqa (FRAME_XMM + 0 * 16)(%rsp), %xmm0
    movdqa (FRAME_XMM + 1 * 16)(%rsp), %xmm1
    movdqa (FRAME_XMM + 2 * 16)(%rsp), %xmm2
    movdqa (FRAME_XMM + 3 * 16)(%rsp), %xmm3
    movdqa (FRAME_XMM + 4 * 16)(%rsp), %xmm4
    movdqa (FRAME_XMM + 5 * 16)(%rsp), %xmm5
    movq FRAME_CR0(%rsp), %rcx
    movq %rcx, %cr0
    movq FRAME_CALLER_RSP(%rsp), %rsp
    popq %rbp
    ret
    .size efi_call_gate64, . - efi_call_gate64

    .section .note.GNU-stack, "", @progbits
