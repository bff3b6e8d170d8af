/* bios_call(number in AL, input block at DX, output block at CX or 0):
 * called from 16-bit C++ with regparm(3) and a 32-bit return address. */

    .code16
    .section .text.bios_call, "ax"
    .globl bios_call
    .type bios_call, @function
bios_call:
    /* The interrupt number is the immediate byte of the INT below. Store a
     * new one only when it changed, then jump so a processor with a prefetch
     * queue fetches the changed byte. */
    cmpb %al, interrupt_number
    je 1f
    movb %al, interrupt_number
    jmp 1f
1:
    pushfl
    pushw %fs
    pushw %gs
    pushal

    /* Copy the input block onto the stack and load the registers from it. */
    subw $44, %sp
    movw %dx, %si
    movw %sp, %di
    movw %ss, %ax
    movw %ax, %es
    movw $11, %cx
    rep movsl
    popal            /* skips the ESP slot */
    popw %gs
    popw %fs
    popw %es
    popw %ds
    popfl

    .byte 0xcd       /* int $interrupt_number */
interrupt_number:
    .byte 0

    /* The registers after the interrupt, in the same 44-byte layout. */
    pushfl
    pushw %ds
    pushw %es
    pushw %fs
    pushw %gs
    pushal
    cld
    movzwl %sp, %esp
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es

    /* The output block: the caller's ECX, 24 bytes into its saved PUSHAD
     * image, which lies above this one. */
    movl 44+24(%esp), %edi
    testw %di, %di
    jz 2f
    movw %sp, %si
    movw $11, %cx
    rep movsl
2:
    addw $44, %sp
    popal
    popw %gs
    popw %fs
    popfl
    retl
    .size bios_call, . - bios_call
