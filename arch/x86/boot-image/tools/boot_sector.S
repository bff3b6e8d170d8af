/* The image's first bytes, up to the PE signature at 0x82.
 *
 * Run by a PC BIOS that boots the file's first sector (loaded at linear
 * 0x7C00, entered at its first byte, real mode): prints that a boot loader
 * is needed, waits for a key and restarts the boot. The same bytes are the
 * DOS header that UEFI firmware reads: "MZ" and, at 0x3C, e_lfanew.
 * The image build appends the PE/COFF headers and the setup header. */

    .code16
    .section .text, "ax"
    .globl boot_sector_start
boot_sector_start:
    /* "MZ": dec %bp; pop %dx, which do no harm. */
    .ascii "MZ"
    /* Continue at the next byte with CS = 0x07C0, whatever CS:IP the BIOS used. */
    ljmp $0x07c0, $(boot_sector_code - boot_sector_start)
boot_sector_code:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    xorw %sp, %sp
    sti
    cld
    movw $(boot_sector_text - boot_sector_start), %si
1:  lodsb
    andb %al, %al
    jz 2f
    movb $0x0e, %ah                 /* teletype output */
    movw $7, %bx                    /* page 0, attribute 7 */
    int $0x10
    jmp 1b
2:  xorw %ax, %ax                   /* wait for a key */
    int $0x16
    int $0x19                       /* restart the boot */
    ljmp $0xf000, $0xfff0           /* should that return: the reset entry */

    /* The code ends by 0x2F (an error otherwise); zeros up to e_lfanew. */
    .org 0x2f, 0
    .org 0x3c, 0
    .long 0x82                      /* e_lfanew: the PE signature */

    .org 0x40
boot_sector_text:
    .ascii "Use a boot loader.\r\n\n"
    .ascii "Remove disk and press any key to reboot...\r\n"
    .byte 0
    .org 0x82
