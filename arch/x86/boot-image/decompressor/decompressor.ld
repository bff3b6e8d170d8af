/* The decompressor, linked at address 0 once per kernel: the gzip payload
 * sits inside it, and its length and the kernel's decompressed size
 * (kernel_decompressed_size, given by the image build with --defsym) decide
 * extract_offset. Link addresses are offsets from decompressor_start_32.
 *
 * Memory image:
 *   head (fixed entry offsets) | payload | code | rodata |
 *   global_address_table | data            <- copied to T, ends at a multiple of 8
 *   BSS: heap 32 KiB, stack 16 KiB, other variables
 *   page tables, on a 4 KiB boundary past the BSS
 *
 * Every constant the head needs is an absolute symbol defined here. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(decompressor_start_32)

PHDRS
{
    image PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0;

    /* The entry offsets are part of the boot protocol and of the EFI
     * interface. Placing a section short of its offset is a link error
     * ("cannot move location counter backwards"). */
    .head : {
        KEEP(*(.head.decompressor_start_32))
        . = 0x190;
        KEEP(*(.head.efi_handover_entry_32))
        . = 0x200;
        KEEP(*(.head.decompressor_start_64))
        . = 0x210;
        KEEP(*(.head.efi_image_entry))
        . = 0x2A0;
        KEEP(*(.head.decompressor_start_64_body))
        . = 0x390;
        KEEP(*(.head.efi_handover_entry_64))
    } :image

    /* The payload follows the head directly. */
    .payload : {
        payload_start = .;
        KEEP(*(.payload))
        payload_end = .;
    } :image

    .text : {
        KEEP(*(.text.relocated_entry))
        *(.text.halt_forever)
        *(.text.check_long_mode_cpu)
        KEEP(*(.text.efi_call_gate32 .text.efi_call_gate64))
        *(.text .text.*)
    } :image

    .rodata : {
        *(.rodata .rodata.*)
    } :image

    /* The one place whose stored addresses the decompressor relocates
     * itself (relocated_entry adds T to each 8-byte entry). The link
     * check allows absolute relocations here and nowhere else. */
    .global_address_table : ALIGN(8) {
        global_address_table_start = .;
        KEEP(*(.data.global_address_table))
        global_address_table_end = .;
    } :image

    .data : ALIGN(8) {
        KEEP(*(.data.decompressor_gdt))
        /* Reached from 32-bit code through absolute offsets only, which
         * --gc-sections does not see. */
        KEEP(*(.data.efi_services_32 .data.efi_entry_services .data.efi_call_gate32))
        KEEP(*(.data.efi_handover_entry_32))
        *(.data .data.*)
        . = ALIGN(8);
        decompressor_data_end = .;
    } :image

    /* The heap first, then the stack, then everything else. */
    .bss (NOLOAD) : ALIGN(16) {
        decompressor_bss_start = .;
        KEEP(*(.bss.decompressor_heap))
        KEEP(*(.bss.decompressor_stack))
        decompressor_stack_top = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        decompressor_bss_end = .;
    } :image

    .page_tables (NOLOAD) : ALIGN(4096) {
        KEEP(*(.page_tables))
    } :image
    decompressor_image_end = .;

    /* Nothing may need a loader: no GOT, no PLT, no dynamic section. */
    .got : { *(.got) *(.igot) }
    .got.plt : { *(.got.plt) *(.igot.plt) }
    .plt : { *(.plt) *(.plt.got) *(.plt.sec) *(.iplt) }
    .rela.dyn : { *(.rela.got) *(.rela.iplt) *(.rela.plt) }

    /DISCARD/ : {
        *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.note.gnu.build-id)
        *(.eh_frame) *(.eh_frame_hdr)
    }

    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_macro 0 : { *(.debug_macro) }
}

/* Offsets for code that cannot address RIP-relative (the 32-bit entry) or
 * that adds them to another base (T). */
decompressor_gdt_offset = ABSOLUTE(decompressor_gdt);
decompressor_start_64_offset = ABSOLUTE(decompressor_start_64);
decompressor_stack_top_offset = ABSOLUTE(decompressor_stack_top);
identity_page_tables_offset = ABSOLUTE(identity_page_tables);
relocated_entry_offset = ABSOLUTE(relocated_entry);
payload_offset = ABSOLUTE(payload_start);
/* What the 32-bit EFI handover road reaches from 32-bit code. */
efi_handover_entry_32_offset = ABSOLUTE(efi_handover_entry_32);
efi_entry_continue_offset = ABSOLUTE(efi_entry_continue);
efi_services_32_offset = ABSOLUTE(efi_services_32);
efi_entry_services_offset = ABSOLUTE(efi_entry_services);
efi_firmware_gdt_offset = ABSOLUTE(efi_firmware_gdt);
efi_firmware_paging_offset = ABSOLUTE(efi_firmware_paging);
efi_handover_stack_offset = ABSOLUTE(efi_handover_stack);
efi_handover_page_tables_offset = ABSOLUTE(efi_handover_page_tables);
/* The call gates' offsets, stored in the EFI service tables (the entries
 * add the run address once). */
efi_call_gate32_offset = DEFINED(efi_call_gate32) ? ABSOLUTE(efi_call_gate32) : 0;
efi_call_gate64_offset = DEFINED(efi_call_gate64) ? ABSOLUTE(efi_call_gate64) : 0;

/* Sizes. The copied part ends where the BSS begins. */
payload_length = ABSOLUTE(payload_end - payload_start);
decompressor_copy_size = ABSOLUTE(decompressor_bss_start);
decompressor_bss_size = ABSOLUTE(decompressor_bss_end - decompressor_bss_start);

/* Where the copy runs, counted from the output address K. The kernel is
 * inflated upward from K while the payload is read upward from
 * T + payload_offset; this distance keeps the writer behind the reader:
 * the growth of the data, plus 1/4096 of it and 64 KiB for the worst local
 * expansion of deflate, rounded up to a page. A payload longer than the
 * kernel (an incompressible kernel) counts as no growth rather than
 * wrapping round. */
extract_offset = ABSOLUTE(ALIGN(
    (kernel_decompressed_size > payload_length ? kernel_decompressed_size - payload_length : 0)
    + kernel_decompressed_size / 4096 + 0x10000, 0x1000));

ASSERT(decompressor_start_32 == 0, "decompressor_start_32 must be the first byte")
ASSERT(decompressor_start_64 == 0x200, "decompressor_start_64 must be at 0x200")
ASSERT(decompressor_start_64_body == 0x2A0, "the body of decompressor_start_64 must be at 0x2A0")
ASSERT(efi_handover_entry_64 - decompressor_start_64 == efi_handover_entry_32,
       "the 64-bit handover entry must lie handover_offset past decompressor_start_64")
ASSERT(decompressor_copy_size % 8 == 0, "the copied part must end at a multiple of 8")
ASSERT(decompressor_data_end <= decompressor_bss_start, "the BSS must follow the initialised data")
ASSERT(global_address_table_end - global_address_table_start == 7 * 8,
       "global_address_table has seven 8-byte entries")
ASSERT(identity_page_tables % 4096 == 0 && identity_page_tables >= decompressor_bss_end,
       "the page tables lie past the BSS on a 4 KiB boundary")
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.got.plt) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rela.dyn) == 0,
       "the decompressor must not need a GOT, a PLT or dynamic relocations")
