/*
 * Multiboot (version 1) entry of the QEMU test loader.
 * Expects what a multiboot loader leaves: 32-bit protected mode, flat
 * segments, paging and interrupts off, EAX = 0x2BADB002, EBX = the
 * multiboot information. Leaves: the loader's own descriptor table and
 * stack, and calls loader_main(magic, information), which does not return.
 */
#include "layout.h"

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003	/* modules page-aligned, memory map wanted */

	.section .multiboot, "a"
	.p2align 2
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl	_start
_start:
	cli
	cld
	lgdt	loader_gdt_descr
	ljmp	$LOADER_CODE32_SELECTOR, $1f
1:	movl	$LOADER_DATA_SELECTOR, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %ss
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	$loader_stack_top, %esp
	pushl	%ebx
	pushl	%eax
	call	loader_main
2:	hlt
	jmp	2b

	.data
	.p2align 3
	.globl	loader_gdt
loader_gdt:
	.quad	0
	.quad	0x00af9b000000ffff	/* 0x08: 64-bit code */
	.quad	0x00cf9b000000ffff	/* 0x10: 32-bit flat code */
	.quad	0x00cf93000000ffff	/* 0x18: flat data */
	.quad	0x00cf93000000ffff	/* 0x20: flat data, alternative */
loader_gdt_end:
	.p2align 1
loader_gdt_descr:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.bss
	.p2align 4
	.skip	0x4000
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
