/* A probe of the image's efi_call_gate64, called from the EFI test
 * application in 64-bit mode with boot services active.
 *
 * gate64_probe_run(gate, record) (System V): loads XMM0-XMM5 with
 * gate64_patterns, sets CR0.TS, calls the gate as the stub does (function
 * gate64_probe_firmware, arguments 1..6 = 0x1111.. to 0x6666..), and records
 * into `record` what came back and what the "firmware" saw (offsets in
 * gate64_probe.h). gate64_probe_firmware stands for a firmware function
 * (UEFI x64 convention): it records its arguments, its stack alignment and
 * CR0, writes over its shadow area, clobbers XMM0-XMM5 and returns
 * EFI_NOT_FOUND. */
#include "gate64_probe.h"

    .code64
    .text
    .globl gate64_probe_run
gate64_probe_run:
    pushq %rbx
    movq %rsi, %rbx
    movq %rsi, probe_record(%rip)
    movq %rdi, %rax

    leaq gate64_patterns(%rip), %rcx
    movdqu 0(%rcx), %xmm0
    movdqu 16(%rcx), %xmm1
    movdqu 32(%rcx), %xmm2
    movdqu 48(%rcx), %xmm3
    movdqu 64(%rcx), %xmm4
    movdqu 80(%rcx), %xmm5
    movq %cr0, %rcx
    orq $CR0_TS, %rcx
    movq %rcx, %cr0
    movq %rcx, PROBE_CR0_BEFORE(%rbx)

    leaq gate64_probe_firmware(%rip), %rdi
    movabs $0x1111111111111111, %rsi
    movabs $0x2222222222222222, %rdx
    movabs $0x3333333333333333, %rcx
    movabs $0x4444444444444444, %r8
    movabs $0x5555555555555555, %r9
    subq $8, %rsp                       /* 16-byte aligned at the call */
    movabs $0x6666666666666666, %r10
    pushq %r10
    call *%rax
    addq $16, %rsp

    movq %rax, PROBE_STATUS(%rbx)
    movq %cr0, %rcx
    movq %rcx, PROBE_CR0_AFTER(%rbx)
    clts
    movdqu %xmm0, (PROBE_XMM + 0)(%rbx)
    movdqu %xmm1, (PROBE_XMM + 16)(%rbx)
    movdqu %xmm2, (PROBE_XMM + 32)(%rbx)
    movdqu %xmm3, (PROBE_XMM + 48)(%rbx)
    movdqu %xmm4, (PROBE_XMM + 64)(%rbx)
    movdqu %xmm5, (PROBE_XMM + 80)(%rbx)
    popq %rbx
    ret

gate64_probe_firmware:
    movq probe_record(%rip), %rax
    movq %rsp, %r10
    andq $15, %r10
    movq %r10, PROBE_RSP_MOD16(%rax)
    movq %rcx, (PROBE_ARGS + 0)(%rax)
    movq %rdx, (PROBE_ARGS + 8)(%rax)
    movq %r8, (PROBE_ARGS + 16)(%rax)
    movq %r9, (PROBE_ARGS + 24)(%rax)
    movq 40(%rsp), %r10
    movq %r10, (PROBE_ARGS + 32)(%rax)
    movq 48(%rsp), %r10
    movq %r10, (PROBE_ARGS + 40)(%rax)
    movq %cr0, %r10
    movq %r10, PROBE_CR0_INSIDE(%rax)
    movq $-1, %r10
    movq %r10, 8(%rsp)
    movq %r10, 16(%rsp)
    movq %r10, 24(%rsp)
    movq %r10, 32(%rsp)
    pxor %xmm0, %xmm0
    pxor %xmm1, %xmm1
    pxor %xmm2, %xmm2
    pxor %xmm3, %xmm3
    pxor %xmm4, %xmm4
    pxor %xmm5, %xmm5
    movabs $0x800000000000000E, %rax
    ret

    .data
probe_record:
    .quad 0

    .section .note.GNU-stack, "", @progbits
