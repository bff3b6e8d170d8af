/* The real-mode setup as it lies in the setup segment: link addresses are
 * offsets in that segment (and in the image file). The boot sector and the
 * setup header occupy 0-0x267 and are written by the image build; the code
 * starts at setup_entry, the target of the header's jump, and the
 * initialised data ends with setup_signature (section .setup_signature).
 * The image build reads setup_entry, kernel_version_text (with its size: the
 * room for the version text), setup_signature and setup_end from this file.
 *
 * The code a partial load needs to say so (the entry, bios_call and the
 * screen output) comes first, so that it is there even when the last setup
 * sectors are missing.
 *
 * No output format: the linker's emulation (-m) chooses it. */

ENTRY(setup_entry)

SETUP_STACK_SIZE = 0x200;
SETUP_SEGMENT_SIZE = 0x10000;

SECTIONS
{
    . = 0x268;
    .setup.text : {
        KEEP(*(.setup.entry))
        *(.text.bios_call)
        *(.text._Z19bios_registers_initP14bios_registers)
        *(.text.setup_putchar)
        *(.text.setup_puts)
        *(.text.setup_halt)
        *(.text .text.*)
    }
    .setup.rodata : {
        KEEP(*(.rodata.kernel_version_text))
        *(.rodata .rodata.*)
    }
    .setup.data : {
        *(.data .data.*)
        . = ALIGN(4);
        KEEP(*(.setup_signature))
    }
    .setup.bss (NOLOAD) : {
        . = ALIGN(4);
        setup_bss_start = .;
        *(.bss .bss.* COMMON)
    }
    setup_end = .;

    /* Nothing runs static constructors in the setup. */
    .setup.ctors (NOLOAD) : { *(.init_array .init_array.* .ctors .ctors.*) }

    /DISCARD/ : { *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.eh_frame) }
}

ASSERT(setup_entry == 0x268, "setup_entry must follow the setup header at 0x268")
ASSERT(SIZEOF(.setup.ctors) == 0, "the setup has static constructors, which nothing would run")
ASSERT(setup_end + SETUP_STACK_SIZE <= SETUP_SEGMENT_SIZE,
       "the setup with its data and 512-byte stack does not fit its 64 KiB segment")
