/*
 * ENTRY_SNAPSHOT: the first instructions of the test kernel's startup_64.
 * Runs on the entrant's state (identity-mapped, its stack), writes
 * entry_snapshot_record through RIP-relative addresses and changes nothing
 * but RAX, RCX, RDX and the flags. The entrant's stack takes one word (the
 * flags) and is left as it was.
 */
#include "test/entry_snapshot.h"

#define SNAP(offset) entry_snapshot_record + (offset)(%rip)

.macro ENTRY_SNAPSHOT
	rdtsc
	movl	%eax, SNAP(SNAP_TSC)
	movl	%edx, SNAP(SNAP_TSC + 4)
	movq	%rsi, SNAP(SNAP_RSI)
	movq	%rsp, SNAP(SNAP_RSP)
	pushfq
	popq	SNAP(SNAP_RFLAGS)
	movq	%cr0, %rax
	movq	%rax, SNAP(SNAP_CR0)
	movq	%cr3, %rax
	movq	%rax, SNAP(SNAP_CR3)
	movq	%cr4, %rax
	movq	%rax, SNAP(SNAP_CR4)
	movl	$0xc0000080, %ecx
	rdmsr
	movl	%eax, SNAP(SNAP_EFER)
	movl	%edx, SNAP(SNAP_EFER + 4)
	leaq	startup_64(%rip), %rax
	movq	%rax, SNAP(SNAP_RUN_ADDRESS)
	sgdt	SNAP(SNAP_GDTR)
	movw	%cs, SNAP(SNAP_CS)
	movw	%ds, SNAP(SNAP_DS)
	movw	%es, SNAP(SNAP_ES)
	movw	%ss, SNAP(SNAP_SS)
	movw	%fs, SNAP(SNAP_FS)
	movw	%gs, SNAP(SNAP_GS)
	str	SNAP(SNAP_TR)
.endm
