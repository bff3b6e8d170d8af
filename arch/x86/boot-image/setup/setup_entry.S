/* The setup's entry, reached through the header's jump at 0x200 with only
 * the segment registers and SP as the loader left them (DS = the setup
 * segment). It makes one segment of CS, DS, ES and SS with a stack, checks
 * that the whole setup was loaded, clears the zero-initialised data and
 * calls setup_main. */

#include "setup_defs.h"

    .code16
    .section .setup.entry, "ax"
    .globl setup_entry
    .type setup_entry, @function
setup_entry:
    movw %ds, %ax
    movw %ax, %es
    cld

    /* Stack top in DX: the loader's SP when its stack is in our segment;
     * else above the heap (heap_end_ptr when the loader set it, else setup
     * end), 0 if that passes 0xFFFF. Then down to a multiple of 4, and 0
     * means the top of the segment. */
    movw %ss, %dx
    cmpw %ax, %dx
    movw %sp, %dx
    je 2f
    movw $setup_end, %dx
    testb $LOADFLAGS_CAN_USE_HEAP, HDR_LOADFLAGS
    jz 1f
    movw HDR_HEAP_END_PTR, %dx
1:  addw $SETUP_STACK_SIZE, %dx
    jnc 2f
    xorw %dx, %dx
2:  andw $~3, %dx
    jnz 3f
    movw $0xfffc, %dx
3:  movw %ax, %ss
    movzwl %dx, %esp
    sti

    /* CS = DS from here on, whatever segment:offset the loader jumped to. */
    pushw %ds
    pushw $4f
    lretw
4:
    cmpl $SETUP_SIGNATURE, setup_signature
    jne no_setup_signature

    /* Zero the zero-initialised data in double words, up to setup end
     * rounded up to 4. */
    movw $setup_bss_start, %di
    movw $setup_end + 3, %cx
    subw %di, %cx
    shrw $2, %cx
    xorl %eax, %eax
    rep stosl

    calll setup_main

no_setup_signature:
    /* A partial load: the zero-initialised data (the serial port with it)
     * holds garbage and the data may be missing, so the screen only, with
     * the text kept in this first part of the code. */
    movl $0, early_serial_port
    movl $no_setup_signature_message, %eax
    calll setup_puts
    calll setup_halt

no_setup_signature_message:
    .asciz "\007No setup signature found...\n"
    .size setup_entry, . - setup_entry

/* Filled in by the image build: "4.2.0 (user@host) #tag SMP date". */
    .section .rodata.kernel_version_text, "a"
    .globl kernel_version_text
    .type kernel_version_text, @object
kernel_version_text:
    .skip 192
    .size kernel_version_text, . - kernel_version_text

/* The heap, empty from setup end until setup_main sets its end. */
    .section .data.setup_heap, "aw"
    .balign 4
    .globl setup_heap_next, setup_heap_end
setup_heap_next:
    .long setup_end
setup_heap_end:
    .long setup_end

/* The last four bytes of the initialised data: only a loader that loaded
 * every setup sector has loaded them. */
    .section .setup_signature, "aw"
    .globl setup_signature
    .type setup_signature, @object
setup_signature:
    .long SETUP_SIGNATURE
    .size setup_signature, 4
