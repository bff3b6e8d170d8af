/* decompressor_start_32: the 32-bit entry of the decompressor.
 *
 * Entered in 32-bit protected mode, paging off, CS a flat 32-bit code
 * segment, ESI = boot_params (below 4 GiB). Checks the processor, maps the
 * first 4 GiB one to one at T + identity_page_tables_offset, turns on long
 * mode and far-returns into decompressor_start_64 of the image as loaded
 * (efi_entry_continue on the 32-bit EFI handover road), with CS = 0x10 and
 * ESI still the record. On the 32-bit EFI handover road it keeps the
 * loader's stack and builds the map in pages the firmware gave
 * (efi_handover_entry_32). Never returns; an unfit processor
 * halts here without a word, as no console exists yet.
 *
 * Linked at 0 like the rest of the decompressor, and position-independent:
 * there is no RIP-relative addressing in 32-bit mode, so the code finds its
 * run address R through a call and adds link-time offsets to it. Those
 * offsets are absolute symbols of decompressor.ld, never section addresses,
 * so the link check sees no stored address it would have to relocate.
 *
 * Register use: EBP = R, EBX = K, EDI = T (the page tables' base), EDX =
 * page tables. */
#include "head_defs.h"

    .code32
    .section .head.decompressor_start_32, "ax"
    .globl decompressor_start_32
    .type decompressor_start_32, @function
decompressor_start_32:
    cld
    /* A loader that sets KEEP_SEGMENTS has disabled interrupts itself and
     * wants its own segments kept. */
    testb $LOADFLAGS_KEEP_SEGMENTS, BP_LOADFLAGS(%esi)
    jnz 1f
    cli
    movl $GDT_DATA_32, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
1:
    /* The record's `scratch` field is the only memory known to be ours:
     * the call below stores its return address there. */
    leal BP_SCRATCH_END(%esi), %esp
    call 2f
2:  popl %ebp
    subl $(2b - decompressor_start_32), %ebp        /* EBP = R */

    /* Stack at the top of decompressor_stack in the image as loaded: past
     * the loaded file, inside the area that init_size covers. */
    leal decompressor_stack_top_offset(%ebp), %esp
    /* From efi_handover_entry_32: the loader's stack instead, as nothing
     * from R on is claimed before efi_main. */
    movl efi_handover_stack_offset(%ebp), %eax
    testl %eax, %eax
    jz .Lown_stack
    movl %eax, %esp
.Lown_stack:

    call check_long_mode_cpu
    testl %eax, %eax
    jnz halt_forever

    /* K = R rounded up to A (head_defs.h), at least 16 MiB (unsigned). */
    kernel_alignment_to_eax %esi
    decl %eax
    movl %ebp, %ebx
    addl %eax, %ebx
    /* Rounded up to 4 GiB or past: this road maps only the first 4 GiB,
     * and a wrapped K would differ from the one decompressor_start_64
     * computes. Nothing can go on; halt, as for an unfit processor. */
    jc halt_forever
    notl %eax
    andl %eax, %ebx
    cmpl $KERNEL_PHYSICAL_BASE, %ebx
    jae 3f
    movl $KERNEL_PHYSICAL_BASE, %ebx
3:
    leal extract_offset(%ebx), %edi                 /* EDI = T */

    /* The kernel's area [K, K + init_size) must be free of the ramdisk and
     * usable memory before anything is written there, and the page tables
     * at T lie in it. When it is not, build them in the image's own area
     * at R instead: decompressor_start_64 then finds the same fault and
     * stops with its reason. The 32-bit EFI handover road asks later,
     * once the stub has placed the image and read the firmware's map. */
    movl efi_services_32_offset(%ebp), %eax
    orl (efi_services_32_offset + 4)(%ebp), %eax
    jnz .Larea_asked
    pushl $0                                        /* K, high half */
    pushl %ebx
    pushl %esi
    call kernel_area_fault_32                       /* keeps EBX, ESI, EDI, EBP */
    addl $12, %esp
    testl %eax, %eax
    jz .Larea_asked
    movl %ebp, %edi                                 /* page tables at R */
.Larea_asked:

    /* The GDT's first six bytes are its own LGDT operand; its base is
     * where it runs, known only now. */
    leal decompressor_gdt_offset(%ebp), %eax
    movl %eax, 2(%eax)
    lgdt (%eax)

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4

    /* Page tables in the copy's area at T, past its BSS: neither the copy
     * of the decompressor nor the clearing of its BSS touches them (or at
     * R, past the BSS of the image as loaded, for the stop above). */
    leal identity_page_tables_offset(%edi), %edx
    /* From efi_handover_entry_32: pages the firmware gave instead, outside
     * K..K+init_size wherever efi_main moves the image; they stay in use
     * until the kernel loads its own tables. */
    movl efi_handover_page_tables_offset(%ebp), %eax
    testl %eax, %eax
    jz .Lown_page_tables
    movl %eax, %edx
.Lown_page_tables:
    movl %edx, %edi
    xorl %eax, %eax
    movl $(PAGE_TABLE_PAGES * PAGE_SIZE_4K / 4), %ecx
    rep stosl

    /* Level 4, entry 0: the level 3 page. */
    leal (PAGE_SIZE_4K + PT_TABLE_FLAGS)(%edx), %eax
    movl %eax, (%edx)

    /* Level 3, entries 0-3: the four level 2 pages. */
    leal (2 * PAGE_SIZE_4K + PT_TABLE_FLAGS)(%edx), %eax
    leal PAGE_SIZE_4K(%edx), %edi
    movl $4, %ecx
4:  movl %eax, (%edi)
    addl $PAGE_SIZE_4K, %eax
    addl $8, %edi
    decl %ecx
    jnz 4b

    /* Level 2: 2048 entries of 2 MiB pages, 0 to 4 GiB one to one. The
     * upper halves of all entries stay zero from the clearing above. */
    leal (2 * PAGE_SIZE_4K)(%edx), %edi
    movl $PT_LARGE_PAGE_FLAGS, %eax
    movl $LEVEL2_ENTRIES, %ecx
5:  movl %eax, (%edi)
    addl $LARGE_PAGE_SIZE, %eax
    addl $8, %edi
    decl %ecx
    jnz 5b

    movl %edx, %cr3

    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_LME_BIT, %eax
    wrmsr

    xorl %eax, %eax
    lldt %ax
    movl $GDT_TSS, %eax
    ltr %ax

    /* Far-return target: decompressor_start_64 of the image as loaded, or
     * efi_entry_continue when efi_handover_entry_32 brought us here (it
     * stores the firmware's image handle, never 0). */
    pushl $GDT_CODE_64
    leal decompressor_start_64_offset(%ebp), %eax
    movl efi_services_32_offset(%ebp), %ecx
    orl (efi_services_32_offset + 4)(%ebp), %ecx
    jz 6f
    leal efi_entry_continue_offset(%ebp), %eax
6:  pushl %eax

    /* Paging and protection on, everything else off. Execution goes on in
     * compatibility mode through the identity map. */
    movl $CR0_PE_PG, %eax
    movl %eax, %cr0

    lret
    .size decompressor_start_32, . - decompressor_start_32
