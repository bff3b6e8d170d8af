/*
 * enter_32(entry, record, data_selector): the jump into an image's 32-bit
 * start. Runs in the loader's 32-bit protected mode (CS 0x10). Leaves: CS
 * 0x10, DS/ES/SS = data_selector (flat), interrupts off, ESI = record, the
 * TSC of this moment in the mailbox; jumps to entry. Never returns.
 */
#include "layout.h"

	.text
	.code32
	.globl	enter_32
enter_32:
	cli
	movl	4(%esp), %ebx		/* entry */
	movl	8(%esp), %esi		/* record */
	movl	12(%esp), %ecx		/* data selector */
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %ss
	rdtsc
	movl	%eax, LOADER_MAILBOX + 8
	movl	%edx, LOADER_MAILBOX + 12
	xorl	%eax, %eax
	xorl	%ebp, %ebp
	jmp	*%ebx

	.section .note.GNU-stack, "", @progbits
