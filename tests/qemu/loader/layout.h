// Fixed places of the QEMU test loader, shared by its C++ and its assembly.
// All lie in low memory that neither QEMU's multiboot data nor the boot image
// and kernel under test use.
#pragma once

#define LOADER_CODE32_SELECTOR 0x10
#define LOADER_DATA_SELECTOR 0x18
#define LOADER_ALT_DATA_SELECTOR 0x20   // a second flat data segment, for keep-segments boots
#define LOADER_CODE64_SELECTOR 0x08

// Identity page tables of the 64-bit roads: level 4, level 3, eight level-2
// tables mapping 0-8 GiB in 2 MiB pages, then a level-3 and a level-2 table
// for a kernel entered at a virtual address of its own.
#define LOADER_PML4 0x30000
#define LOADER_PDPT 0x31000
#define LOADER_PD 0x32000
#define LOADER_IDENTITY_GIB 8
#define LOADER_VIRT_PDPT 0x3A000
#define LOADER_VIRT_PD 0x3B000

#define LOADER_DEFAULT_RECORD 0x20000
#define LOADER_DEFAULT_CMDLINE 0x21000

// The loader's own low memory ends here.
#define LOADER_LOW_END 0x40000

// The 32-bit UEFI firmware: its pool (loader data), and its code and data
// from the loader's link address up.
#define LOADER_EFI32_POOL 0x0F000000
#define LOADER_EFI32_POOL_SIZE 0x100000
#define LOADER_FIRMWARE_START 0x10000000

// The test kernel's mailbox: magic at +0, TSC at the jump at +8.
#define LOADER_MAILBOX 0x7000

// The 16-bit road: the real-mode trampoline (and the realmode_swtch hook),
// and the setup segment's linear address.
#define LOADER_REAL_MODE_TRAMPOLINE 0x8000
#define LOADER_REAL_MODE_SETUP 0x10000
