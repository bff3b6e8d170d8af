// Where the kernel proper lives, shared by its entry code (assembly), its C++
// and its linker script, hence plain macros.
#pragma once

// Physical address the kernel is linked at; the load offset is counted from it.
#include <asm/kernel_base.h>
// Virtual address of physical 0 + load offset in the high-kernel mapping.
#define START_KERNEL_MAP 0xffffffff80000000
// Virtual address of startup_64: START_KERNEL_MAP + KERNEL_PHYSICAL_BASE.
#define KERNEL_VIRT_BASE 0xffffffff81000000
// 1 GiB of virtual space (the last level-3 slot) through which the kernel
// looks at physical memory outside its own image, 2 MiB at a time.
#define EARLY_WINDOW_BASE 0xffffffffc0000000

// Selectors of the kernel's own descriptor table.
#define KERNEL_CS 0x10
#define KERNEL_DS 0x18

#define BOOT_STACK_SIZE 0x4000

// Page-table entry bits.
#define PTE_PRESENT 0x001
#define PTE_WRITE 0x002
#define PTE_LARGE 0x080      // 2 MiB page in a level-2 entry
#define PTE_GLOBAL 0x100
#define PMD_SIZE 0x200000

// The run address must stay below this: 4-level paging and the identity map.
#define KERNEL_MAX_RUN_ADDRESS 0x400000000000
