/*
 * Early exception stubs: one 16-byte stub per processor exception vector.
 * Entered through an interrupt gate (interrupts off) on the kernel's stack.
 * Each stub pushes a zero where the processor pushes no error code, then the
 * vector, and joins the common tail, which calls
 * early_exception(vector, error code, faulting RIP). Nothing returns.
 */
#define EARLY_IDT_HANDLER_SIZE 16
/* Vectors 8, 10-14, 17, 21, 29 and 30 push an error code. */
#define ERROR_CODE_VECTORS 0x60227d00

	.text
	.code64
	.p2align 4
	.globl early_idt_handler_array
early_idt_handler_array:
	vector = 0
	.rept 32
	.if ((ERROR_CODE_VECTORS >> vector) & 1) == 0
	pushq	$0
	.endif
	pushq	$vector
	jmp	early_idt_common
	.org early_idt_handler_array + (vector + 1) * EARLY_IDT_HANDLER_SIZE, 0xcc
	vector = vector + 1
	.endr

early_idt_common:
	movq	(%rsp), %rdi		/* vector */
	movq	8(%rsp), %rsi		/* error code */
	movq	16(%rsp), %rdx		/* RIP of the fault */
	andq	$-16, %rsp
	call	early_exception
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
