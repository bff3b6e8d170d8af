/* Stand-in for the real-mode setup until it exists: an entry that halts,
 * room for the version text and the setup signature, laid out by setup.ld
 * as the real setup will be. A BIOS boot loader that jumps into the image
 * stops here. */

    .code16
    .section .setup.entry, "ax"
    .globl setup_entry
setup_entry:
    cli
1:  hlt
    jmp 1b

/* Filled in by the image build: "4.2.0 (user@host) #tag SMP date". */
    .section .rodata.kernel_version_text, "a"
    .globl kernel_version_text
    .type kernel_version_text, @object
kernel_version_text:
    .skip 192
    .size kernel_version_text, . - kernel_version_text

    .section .setup_signature, "aw"
    .globl setup_signature
    .type setup_signature, @object
setup_signature:
    .long 0x5a5aaa55
    .size setup_signature, 4
