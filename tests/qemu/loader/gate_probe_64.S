/*
 * gate_probe_64: the 64-bit side of the call-gate probe. Entered by
 * enter_64 (64-bit mode on the loader's identity tables, CS 0x08, the
 * loader's data segments, interrupts off) with RSI = the probe record
 * (gate_probe.h). Calls the image's efi_call_gate32 once per row with the
 * row's five words, as the EFI stub would, and stores what came back and
 * whether R12-R15 and the data segments survived; then calls the record's
 * report function through the gate too. Never returns.
 */
#define PROBE_GATE 0
#define PROBE_FUNCTION 4
#define PROBE_REPORT 8
#define PROBE_COUNT 12
#define PROBE_ROWS 16
#define ROW_WORDS 0		/* five 64-bit argument words */
#define ROW_RESULT 40
#define ROW_KEPT 48
#define ROW_SIZE 56

#define CANARY_R12 0x0123456789abcdef
#define CANARY_R13 0xfedcba9876543210
#define CANARY_R14 0x5a5a5a5aa5a5a5a5
#define CANARY_R15 0x0f0f0f0ff0f0f0f0

	.text
	.code64
	.globl	gate_probe_64
gate_probe_64:
	movl	%esi, %ebx
	leaq	PROBE_ROWS(%rbx), %rbp
	movabsq	$CANARY_R12, %r12
	movabsq	$CANARY_R13, %r13
	movabsq	$CANARY_R14, %r14
	movabsq	$CANARY_R15, %r15
1:	cmpl	$0, PROBE_COUNT(%rbx)
	je	3f
	movl	PROBE_FUNCTION(%rbx), %edi
	movq	ROW_WORDS(%rbp), %rsi
	movq	ROW_WORDS + 8(%rbp), %rdx
	movq	ROW_WORDS + 16(%rbp), %rcx
	movq	ROW_WORDS + 24(%rbp), %r8
	movq	ROW_WORDS + 32(%rbp), %r9
	movl	PROBE_GATE(%rbx), %eax
	call	*%rax
	movq	%rax, ROW_RESULT(%rbp)

	xorl	%eax, %eax
	movabsq	$CANARY_R12, %rcx
	cmpq	%rcx, %r12
	jne	2f
	movabsq	$CANARY_R13, %rcx
	cmpq	%rcx, %r13
	jne	2f
	movabsq	$CANARY_R14, %rcx
	cmpq	%rcx, %r14
	jne	2f
	movabsq	$CANARY_R15, %rcx
	cmpq	%rcx, %r15
	jne	2f
	movl	%ds, %ecx
	movl	%ss, %edx
	cmpw	$0x18, %cx
	jne	2f
	cmpw	$0x18, %dx
	jne	2f
	movl	$1, %eax
2:	movq	%rax, ROW_KEPT(%rbp)
	addq	$ROW_SIZE, %rbp
	decl	PROBE_COUNT(%rbx)
	jmp	1b

3:	movl	PROBE_REPORT(%rbx), %edi
	movl	%ebx, %esi
	movl	PROBE_GATE(%rbx), %eax
	call	*%rax
4:	hlt
	jmp	4b

	.section .note.GNU-stack, "", @progbits
