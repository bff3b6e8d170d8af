/* The places of the EFI entries, held until the EFI stub fills them.
 *
 * Boot loaders and the PE header know these offsets of the head: 0x190
 * (efi_handover_entry_32, the header's handover_offset, now in
 * efi-stub/efi_handover_entry_32.S), 0x210
 * (efi_image_entry, the PE entry point), 0x260 (efi_entry_continue) and
 * 0x390 (efi_handover_entry_64). decompressor.ld places each section at its
 * offset. Until the stub exists, a firmware or loader that enters here
 * stops in a halt loop instead of running into other code. */

    .code64
    .section .head.efi_image_entry, "ax"
    .globl efi_image_entry
efi_image_entry:
1:  hlt
    jmp 1b

    /* efi_entry_continue sits 0x50 bytes after efi_image_entry. */
    .org 0x50, 0xcc
    .globl efi_entry_continue
efi_entry_continue:
1:  hlt
    jmp 1b

    .section .head.efi_handover_entry_64, "ax"
    .globl efi_handover_entry_64
efi_handover_entry_64:
1:  hlt
    jmp 1b
