/* Constants shared by the decompressor's assembly files. They restate
 * offsets of boot_params and flag values of the hardware; the image build
 * checks the boot_params offsets against asm/bootparam.h at compile time.
 * Layout offsets inside the decompressor are not here: they are link-time
 * symbols of decompressor.ld. */
#pragma once

/* boot_params */
#define BP_SCRATCH_END        0x1E8   /* end of the 4-byte `scratch` at 0x1E4 */
#define BP_LOADFLAGS          0x211
#define BP_KERNEL_ALIGNMENT   0x230

#define LOADFLAGS_KEEP_SEGMENTS 0x40

/* decompressor_gdt selectors */
#define GDT_CODE_64           0x10
#define GDT_DATA_32           0x18
#define GDT_TSS               0x20

/* The five descriptors after a long-mode GDT's first eight bytes (which
 * hold its own LGDT operand): decompressor_gdt and the 32-bit call gate's
 * efi_thunk_gdt are the same table. */
#define LONG_MODE_GDT_DESCRIPTORS \
    .quad 0;                        /* 0x08 null */ \
    .quad 0x00af9a000000ffff;       /* 0x10 code: 64-bit, execute/read */ \
    .quad 0x00cf92000000ffff;       /* 0x18 data: flat 4 GiB, read/write */ \
    .quad 0x0080890000000000;       /* 0x20 task state, available */ \
    .quad 0                         /* 0x28 upper half of the task state */

/* Processor */
#define CR0_PE_PG             0x80000001
#define CR4_PAE               0x20
#define MSR_EFER              0xC0000080
#define EFER_LME_BIT          8
#define EFLAGS_ID             0x200000
#define MSR_IA32_MISC_ENABLE  0x1A0
#define MISC_ENABLE_XD_DISABLE_HIGH_BIT 2   /* bit 34: bit 2 of the high half */

/* CPUID leaf 1 EDX: fpu pse msr pae cx8 cmov fxsr sse sse2 */
#define CPUID_1_EDX_REQUIRED  0x07008169
#define CPUID_EXT_LONG_MODE_BIT 29

/* identity_page_tables: level 4, level 3, four level 2 pages */
#define PAGE_SIZE_4K          0x1000
#define PAGE_TABLE_PAGES      6
#define PT_TABLE_FLAGS        0x007   /* present, writable, user */
#define PT_LARGE_PAGE_FLAGS   0x183   /* present, writable, 2 MiB page, global */
#define LARGE_PAGE_SIZE       0x200000
#define LEVEL2_ENTRIES        2048    /* 4 GiB in 2 MiB pages */

/* The output alignment the kernel needs (its start checks for it, and so does
 * decompress_kernel): the one K is rounded to when `kernel_alignment` is not
 * a power of two of at least this much. */
#define KERNEL_ALIGNMENT_MIN  0x200000

#ifdef __ASSEMBLER__
/* EAX = the alignment A that K is rounded up to: `kernel_alignment` of the
 * record at \record when it is a power of two of at least 2 MiB, else 2 MiB.
 * A loader may write any value there (0 once made the two heads round
 * differently); both heads take A from here, so they agree on K. It
 * assembles alike in 32-bit and 64-bit mode. Clobbers ECX. */
.macro kernel_alignment_to_eax record
    movl BP_KERNEL_ALIGNMENT(\record), %eax
    movl %eax, %ecx
    decl %ecx
    testl %ecx, %eax
    jnz .Lalignment_default\@                      /* not a power of two */
    cmpl $KERNEL_ALIGNMENT_MIN, %eax
    jae .Lalignment_done\@
.Lalignment_default\@:
    movl $KERNEL_ALIGNMENT_MIN, %eax
.Lalignment_done\@:
.endm
#endif

/* Where the kernel proper is linked, and the lowest output address. */
#include <asm/kernel_base.h>
