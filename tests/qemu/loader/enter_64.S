/*
 * enter_64(handoff): switch to long mode on the loader's identity tables
 * (LOADER_PML4, built by the caller), do the hand-off's copies (which may
 * reach above 4 GiB), then jump to its 64-bit entry with RSI = its record.
 * Runs in the loader's 32-bit protected mode, paging off. Leaves: 64-bit
 * mode, CS 0x08, the loader's data segments, interrupts off, direction flag
 * clear, the TSC of the jump in the mailbox. Never returns.
 *
 * struct handoff { u64 entry; u64 record; u32 count; u32 pad;
 *                  struct { u64 dest; u32 src; u32 length; u32 fill_length; u32 fill; } copy[]; }
 */
#include "layout.h"

#define HANDOFF_ENTRY 0
#define HANDOFF_RECORD 8
#define HANDOFF_COUNT 16
#define HANDOFF_COPIES 24
#define COPY_DEST 0
#define COPY_SRC 8
#define COPY_LENGTH 12
#define COPY_FILL_LENGTH 16
#define COPY_FILL 20
#define COPY_SIZE 24

	.text
	.code32
	.globl	enter_64
enter_64:
	cli
	movl	4(%esp), %ebx
	movl	$LOADER_PML4, %eax
	movl	%eax, %cr3
	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	/* PG, PE */
	movl	%eax, %cr0
	ljmp	$LOADER_CODE64_SELECTOR, $1f

	.code64
1:	cld
	movl	%esp, %esp		/* upper half of RSP zero */
	movl	%ebx, %ebx
	movl	HANDOFF_COUNT(%rbx), %r8d
	leaq	HANDOFF_COPIES(%rbx), %r9
2:	testl	%r8d, %r8d
	jz	3f
	movq	COPY_DEST(%r9), %rdi
	movl	COPY_SRC(%r9), %esi
	movl	COPY_LENGTH(%r9), %ecx
	rep movsb
	movl	COPY_FILL_LENGTH(%r9), %ecx
	movl	COPY_FILL(%r9), %eax
	rep stosb
	addq	$COPY_SIZE, %r9
	decl	%r8d
	jmp	2b
3:	movq	HANDOFF_ENTRY(%rbx), %r10
	movq	HANDOFF_RECORD(%rbx), %r11
	rdtsc
	movl	%eax, LOADER_MAILBOX + 8
	movl	%edx, LOADER_MAILBOX + 12
	movq	%r11, %rsi
	xorl	%eax, %eax
	xorl	%ebp, %ebp
	jmp	*%r10

	.section .note.GNU-stack, "", @progbits
