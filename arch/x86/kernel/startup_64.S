/*
 * startup_64: the kernel's 64-bit entry, the first byte of its first loadable
 * segment (linked at physical KERNEL_PHYSICAL_BASE).
 *
 * Expects: 64-bit mode, paging on with tables that map the whole kernel image
 * one to one, interrupts off, RSI = physical address of boot_params. Nothing
 * else of the entrant's state is relied on: its descriptor table may lie in
 * memory the kernel now occupies, so no segment register is reloaded before
 * the kernel's own table is in place.
 *
 * Leaves: the kernel's own page tables (identity map of the load area plus the
 * high-kernel mapping), CR4, CR0, descriptor table, segments and stack, running
 * on the high mapping; calls x86_64_start_kernel(boot_params physical address).
 * Stops in an endless loop when the load offset is not a multiple of 2 MiB or
 * the run address is 2^46 or more. Never returns.
 */
#include "layout.h"

#define CR4_PAE 0x20
#define CR4_PGE 0x80
#define CR4_LA57 0x1000
/* PG, AM, WP, NE, ET, MP, PE: caching on, write protection on. */
#define CR0_KERNEL 0x80050033

	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
#ifdef KERNEL_ENTRY_SNAPSHOT
#include "test/entry_snapshot_asm.h"
	ENTRY_SNAPSHOT
#endif
	/* Run address K and load offset K - KERNEL_PHYSICAL_BASE (in RAX). */
	leaq	startup_64(%rip), %rbp
	movq	%rbp, %rax
	subq	$KERNEL_PHYSICAL_BASE, %rax
	testl	$(PMD_SIZE - 1), %eax
	jnz	.Lstop
	movabsq	$KERNEL_MAX_RUN_ADDRESS, %rdx
	cmpq	%rdx, %rbp
	jae	.Lstop
	/* Five-level paging cannot be left in long mode; these tables are 4-level. */
	movq	%cr4, %rdx
	testl	$CR4_LA57, %edx
	jnz	.Lstop
	movq	%rax, phys_load_offset(%rip)

	/* High-kernel mapping: the static upper levels get the offset added. */
	addq	%rax, early_top_pgt + 511*8(%rip)
	addq	%rax, level3_kernel_pgt + 510*8(%rip)
	addq	%rax, level3_kernel_pgt + 511*8(%rip)

	/* Level 2: virtual START_KERNEL_MAP + i*2M -> physical i*2M + offset,
	 * for the 2 MiB pages that the image covers. */
	leaq	level2_kernel_pgt(%rip), %rdi
	movl	$(KERNEL_PHYSICAL_BASE / PMD_SIZE), %ecx
	movl	$__kernel_pmd_end, %edx
1:	movq	%rcx, %r8
	shlq	$21, %r8
	addq	%rax, %r8
	orq	$(PTE_PRESENT | PTE_WRITE | PTE_LARGE | PTE_GLOBAL), %r8
	movq	%r8, (%rdi, %rcx, 8)
	incl	%ecx
	cmpl	%edx, %ecx
	jb	1b

	/* Identity map of the load area [K, K + image size) in 2 MiB pages,
	 * so this code keeps running across the switch of CR3. The area is at
	 * most 1 GiB, so it spans at most two level-2 tables and two level-3
	 * tables: index 0 or 1, counted from the tables that hold K. */
	movq	%rbp, %r9
	addq	$__kernel_image_span, %r9		/* end of the area */
	movq	%rbp, %r10				/* a: page being mapped */
2:	movq	%r10, %r11
	shrq	$30, %r11				/* 1 GiB slot of a */
	movq	%r11, %rcx
	movq	%rbp, %rdx
	shrq	$30, %rdx
	subq	%rdx, %rcx				/* level-2 table 0 or 1 */
	shlq	$12, %rcx
	leaq	ident_level2_pgt(%rip), %rdi
	addq	%rcx, %rdi
	movq	%r10, %rcx
	shrq	$21, %rcx
	andl	$511, %ecx
	movq	%r10, %r8
	orq	$(PTE_PRESENT | PTE_WRITE | PTE_LARGE), %r8
	movq	%r8, (%rdi, %rcx, 8)
	/* level-3 entry for the 1 GiB slot */
	movq	%r10, %rcx
	shrq	$39, %rcx				/* 512 GiB slot of a */
	movq	%rcx, %r12
	movq	%rbp, %rdx
	shrq	$39, %rdx
	subq	%rdx, %rcx				/* level-3 table 0 or 1 */
	shlq	$12, %rcx
	leaq	ident_level3_pgt(%rip), %r13
	addq	%rcx, %r13
	movq	%r11, %rcx
	andl	$511, %ecx
	orq	$(PTE_PRESENT | PTE_WRITE), %rdi
	movq	%rdi, (%r13, %rcx, 8)
	/* level-4 entry for the 512 GiB slot */
	leaq	early_top_pgt(%rip), %rdi
	orq	$(PTE_PRESENT | PTE_WRITE), %r13
	movq	%r13, (%rdi, %r12, 8)
	addq	$PMD_SIZE, %r10
	cmpq	%r9, %r10
	jb	2b

	/* The kernel's tables, then CR4 with PAE alone: clearing PGE drops any
	 * global translation left of the entrant's tables (they mapped this
	 * code the same way); then global pages on. */
	leaq	early_top_pgt(%rip), %rcx
	movq	%rcx, %cr3
	movl	$CR4_PAE, %ecx
	movq	%rcx, %cr4
	movl	$(CR4_PAE | CR4_PGE), %ecx
	movq	%rcx, %cr4
	movl	$CR0_KERNEL, %ecx
	movq	%rcx, %cr0

	/* On to the high mapping, where the kernel is linked. */
	movq	$.Lhigh, %rcx
	jmp	*%rcx
.Lhigh:
	lgdt	early_gdt_descr(%rip)
	movl	$KERNEL_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs
	movq	$(boot_stack + BOOT_STACK_SIZE), %rsp
	pushq	$KERNEL_CS
	leaq	.Lcs_loaded(%rip), %rax
	pushq	%rax
	lretq
.Lcs_loaded:
	movq	%rsi, %rdi
	call	x86_64_start_kernel
.Lstop:
	hlt
	jmp	.Lstop

	.data
	.p2align 3
	.globl phys_load_offset
phys_load_offset:
	.quad	0

	.p2align 3
early_gdt:
	.quad	0
	.quad	0x00cf9b000000ffff	/* 0x08: 32-bit code, unused */
	.quad	0x00af9b000000ffff	/* 0x10: 64-bit kernel code */
	.quad	0x00cf93000000ffff	/* 0x18: kernel data */
early_gdt_end:
	.p2align 1
early_gdt_descr:
	.word	early_gdt_end - early_gdt - 1
	.quad	early_gdt

/* The page tables are filled before the BSS is cleared, so they live in
 * initialised data of their own, outside the BSS. Entries hold physical
 * addresses as linked; the entry adds the load offset. */
	.section .page_tables, "aw"
	.p2align 12
	.globl early_top_pgt
early_top_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - START_KERNEL_MAP + (PTE_PRESENT | PTE_WRITE)
level3_kernel_pgt:
	.fill	510, 8, 0
	.quad	level2_kernel_pgt - START_KERNEL_MAP + (PTE_PRESENT | PTE_WRITE)
	.quad	early_window_pgt - START_KERNEL_MAP + (PTE_PRESENT | PTE_WRITE)
level2_kernel_pgt:
	.fill	512, 8, 0
	.globl early_window_pgt
early_window_pgt:
	.fill	512, 8, 0
ident_level3_pgt:
	.fill	2*512, 8, 0
ident_level2_pgt:
	.fill	2*512, 8, 0

	.section .boot_stack, "aw", @nobits
	.p2align 4
boot_stack:
	.skip	BOOT_STACK_SIZE

	.section .note.GNU-stack, "", @progbits
