/*
 * enter_16(): the 16-bit road's way from the loader's 32-bit protected mode
 * (paging off, interrupts off) down to real mode and into the setup.
 * road_16.cpp has filled real_mode_params and copied the trampoline
 * (real_mode_trampoline .. real_mode_trampoline_end) to
 * LOADER_REAL_MODE_TRAMPOLINE. Through 16-bit protected-mode segments to
 * real mode, the BIOS's interrupt vectors back in IDTR, then SS:SP, the other
 * segments and the far jump from the parameter block. Uses no stack on the
 * way, so any SS:SP works (even one in ROM). Interrupts stay off. Never
 * returns.
 */
#include "layout.h"

#define TRAMPOLINE_SEGMENT (LOADER_REAL_MODE_TRAMPOLINE >> 4)
#define AT(label) ((label) - real_mode_trampoline)

	.text
	.code32
	.globl	enter_16
enter_16:
	cli
	lgdt	real_mode_gdt_descr
	ljmp	$0x08, $(LOADER_REAL_MODE_TRAMPOLINE + AT(protected_16))

	.data
	.p2align 4
	.globl	real_mode_trampoline, real_mode_trampoline_end
	.globl	real_mode_params, real_mode_hook
	.code16
real_mode_trampoline:
protected_16:
	/* 64 KiB limits in every segment register before leaving protected mode. */
	movw	$0x10, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	movl	%cr0, %eax
	andl	$~1, %eax
	movl	%eax, %cr0
	ljmp	$TRAMPOLINE_SEGMENT, $AT(real_16)
real_16:
	movw	%cs, %ax
	movw	%ax, %ds
	lidt	AT(bios_vectors)
	movw	AT(param_ss), %ax
	movw	%ax, %ss
	movw	AT(param_sp), %sp
	movw	AT(param_segment), %ax
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ds
	ljmpw	*%cs:AT(param_entry)

/* The realmode_swtch hook: does what the setup leaves to it (interrupts
 * off, NMI masked) and says so on COM1. Far-called; keeps every register. */
real_mode_hook:
	cli
	pushw	%ax
	pushw	%dx
	pushw	%si
	movb	$0x80, %al
	outb	%al, $0x70
	movw	$AT(hook_message), %si
1:	movb	%cs:(%si), %ah
	testb	%ah, %ah
	jz	3f
	movw	$0x3FD, %dx
2:	inb	%dx, %al
	testb	$0x20, %al
	jz	2b
	movb	%ah, %al
	movw	$0x3F8, %dx
	outb	%al, %dx
	incw	%si
	jmp	1b
3:	popw	%si
	popw	%dx
	popw	%ax
	lretw

hook_message:
	.asciz	"LOADER realmode_swtch hook\r\n"

	.p2align 1
bios_vectors:
	.word	0x3FF
	.long	0

	/* Filled by road_16.cpp; keep struct real_mode_params in step. */
	.p2align 1
real_mode_params:
param_entry:			/* far pointer: offset, then segment */
	.word	0, 0
param_segment:
	.word	0
param_ss:
	.word	0
param_sp:
	.word	0
real_mode_trampoline_end:

	.p2align 3
real_mode_gdt:
	.quad	0
	.quad	0x00009b000000ffff	/* 0x08: 16-bit code, base 0, 64 KiB */
	.quad	0x000093000000ffff	/* 0x10: 16-bit data, base 0, 64 KiB */
real_mode_gdt_end:
	.p2align 1
real_mode_gdt_descr:
	.word	real_mode_gdt_end - real_mode_gdt - 1
	.long	real_mode_gdt

	.section .note.GNU-stack, "", @progbits
