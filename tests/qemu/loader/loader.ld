/* The QEMU test loader: a 32-bit multiboot ELF, linked high so that the
 * low 256 MiB stay free for the image and kernel under test. QEMU places
 * the module right after it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
	. = 0x10000000;
	.text : {
		KEEP(*(.multiboot))
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.note.* .comment .eh_frame) }
}
