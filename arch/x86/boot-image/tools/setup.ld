/* The real-mode setup as it lies in the setup segment: link addresses are
 * offsets in that segment (and in the image file). The boot sector and the
 * setup header occupy 0-0x267 and are written by the image build; the code
 * starts at setup_entry, the target of the header's jump, and the
 * initialised data ends with setup_signature (section .setup_signature). The image build reads
 * setup_entry, kernel_version_text (with its size: the room for the version
 * text), setup_signature and setup_end from this file. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(setup_entry)

SECTIONS
{
    . = 0x268;
    .setup.text : {
        KEEP(*(.setup.entry))
        *(.text .text.*)
    }
    .setup.rodata : {
        *(.rodata .rodata.*)
    }
    .setup.data : {
        *(.data .data.*)
        . = ALIGN(4);
        KEEP(*(.setup_signature))
    }
    .setup.bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
    }
    setup_end = .;

    /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame) }
}

ASSERT(setup_entry == 0x268, "setup_entry must follow the setup header at 0x268")
