/*
 * The kernel proper: linked at virtual KERNEL_VIRT_BASE, loaded at physical
 * KERNEL_PHYSICAL_BASE (plus the load offset), entered at startup_64, the first
 * byte of the first loadable segment.
 *
 * The boot image inflates this file at the output address and moves each
 * segment down to output + p_paddr - KERNEL_PHYSICAL_BASE, in program-header
 * order. Sections follow each other with the same 4 KiB alignment in the file
 * and in memory, so every segment lies the same distance below its copy in
 * the file (its destination is at or below its source), and no segment's
 * destination reaches into a later segment's source. The BSS segment begins
 * with the page tables so that it has a true place in the file too.
 *
 * With PAD_SEGMENT, an extra read-only segment of filler data (section .pad)
 * stands between the data and the BSS, for size and timing tests. With
 * SPARE_PHDR, a program header no section is placed in, as linker scripts
 * often keep one: the linker makes an empty loadable segment of it.
 */
#include "layout.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

PHDRS
{
	text PT_LOAD FLAGS(5);
	rodata PT_LOAD FLAGS(4);
	data PT_LOAD FLAGS(6);
#ifdef PAD_SEGMENT
	pad PT_LOAD FLAGS(4);
#endif
	bss PT_LOAD FLAGS(6);
#ifdef SPARE_PHDR
	spare PT_LOAD FLAGS(4);
#endif
}

SECTIONS
{
	. = KERNEL_VIRT_BASE;
	_text = .;
	.text : AT(ADDR(.text) - START_KERNEL_MAP) {
		KEEP(*(.head.text))
		*(.text .text.*)
	} :text
	_etext = .;

	. = ALIGN(4096);
	.rodata : AT(ADDR(.rodata) - START_KERNEL_MAP) {
		*(.rodata .rodata.*)
	} :rodata

	. = ALIGN(4096);
	.data : AT(ADDR(.data) - START_KERNEL_MAP) {
		*(.data .data.*)
	} :data

#ifdef PAD_SEGMENT
	. = ALIGN(4096);
	.pad : AT(ADDR(.pad) - START_KERNEL_MAP) {
		KEEP(*(.pad))
	} :pad
#endif

	. = ALIGN(4096);
	.page_tables : AT(ADDR(.page_tables) - START_KERNEL_MAP) {
		*(.page_tables)
	} :bss
	.bss (NOLOAD) : AT(ADDR(.bss) - START_KERNEL_MAP) {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		__bss_stop = .;
		/* Not cleared: it is in use while the BSS is cleared. */
		*(.boot_stack)
	} :bss
	. = ALIGN(4096);
	_end = .;

	/DISCARD/ : {
		*(.note.* .comment .eh_frame .eh_frame_hdr)
	}

	phys_startup_64 = startup_64 - START_KERNEL_MAP;
	/* One level-2 table of the high mapping holds the whole image. */
	__kernel_image_span = ALIGN(_end - _text, PMD_SIZE);
	__kernel_pmd_end = (_end - START_KERNEL_MAP + PMD_SIZE - 1) / PMD_SIZE;
	ASSERT(startup_64 == KERNEL_VIRT_BASE, "startup_64 must open the first segment")
	ASSERT(_end <= EARLY_WINDOW_BASE, "kernel image larger than its level-2 table")
}
