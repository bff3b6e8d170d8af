/* The EFI test application, linked at 0 with its first byte at 0x1000 (the
 * PE headers take the first page). mkpe.py turns the one segment into the
 * PE file's one section. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(efi_app_entry)

PHDRS { image PT_LOAD FLAGS(7); }

SECTIONS
{
    . = 0x1000;
    .text : { *(.text .text.*) } :image
    .rodata : { *(.rodata .rodata.*) } :image
    .data : { *(.data .data.*) } :image
    .bss : { *(.bss .bss.* COMMON) } :image
    /DISCARD/ : { *(.note.* .comment .eh_frame .eh_frame_hdr) }
}
