/* The decompressor's own memory: its descriptor table (initialised data),
 * its heap and stack (the start of the BSS, in this order) and the page
 * tables of the 32-bit road (past the BSS, on a 4 KiB boundary, placed by
 * decompressor.ld). */
#include "head_defs.h"

/* decompressor_gdt: the first eight bytes are not a descriptor but the
 * LGDT operand (limit, then the base that decompressor_start_32 fills in
 * with the table's run address). */
    .section .data.decompressor_gdt, "aw"
    .balign 8
    .globl decompressor_gdt
    .type decompressor_gdt, @object
decompressor_gdt:
    .word 0x30                      /* limit: the table's 48 bytes */
    .long 0                         /* base, filled at run time */
    .word 0
    LONG_MODE_GDT_DESCRIPTORS
    .size decompressor_gdt, . - decompressor_gdt

/* 32 KiB heap handed to decompress_kernel. */
    .section .bss.decompressor_heap, "aw", @nobits
    .balign 16
    .globl decompressor_heap
    .type decompressor_heap, @object
decompressor_heap:
    .skip 0x8000
    .size decompressor_heap, . - decompressor_heap

/* 16 KiB stack; decompressor.ld names its top. */
    .section .bss.decompressor_stack, "aw", @nobits
    .balign 16
    .globl decompressor_stack
    .type decompressor_stack, @object
decompressor_stack:
    .skip 0x4000
    .size decompressor_stack, . - decompressor_stack

/* Level 4, level 3 and four level 2 pages, filled by decompressor_start_32. */
    .section .page_tables, "aw", @nobits
    .balign PAGE_SIZE_4K
    .globl identity_page_tables
    .type identity_page_tables, @object
identity_page_tables:
    .skip PAGE_TABLE_PAGES * PAGE_SIZE_4K
    .size identity_page_tables, . - identity_page_tables
