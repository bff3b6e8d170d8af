// The kernel's area, [K, K + init_size): where the kernel is inflated and
// where the decompressor's copy, its stack and its page tables lie. The
// loader chose the ramdisk's place from what the header told it, and the
// machine may have less memory than the area needs; before the heads write
// anything there, both are looked at, and a clash stops the boot with its
// reason rather than with overwritten data or a reset.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

enum kernel_area_fault : uint32_t {
    kernel_area_fits = 0,
    kernel_area_not_memory = 1,        // part of the area is not usable RAM
    kernel_area_holds_ramdisk = 2,     // the initial ramdisk lies in the area
};

struct kernel_area_report {
    uint32_t fault;
    uint64_t area_start;      // K
    uint64_t area_end;        // K + init_size, exclusive
    uint64_t ramdisk_start;   // the ramdisk as the kernel will take it
    uint64_t ramdisk_end;     // exclusive; equal to ramdisk_start when there is none
    uint64_t unusable;        // not_memory: the first address of the area outside usable RAM
};

// Reads the record and, through the e820 extension records of its
// setup_data list, the memory below 4 GiB; writes nothing.
kernel_area_report examine_kernel_area(const boot_params *bp, uint64_t k);

#if defined(KERNEL_AREA_32)
// The 32-bit start's question, from the same source built as 32-bit code:
// the fault alone.
extern "C" uint32_t kernel_area_fault_32(const boot_params *bp, uint32_t k);
#else
// The heads' check, run at the load address before the copy: returns when
// the area fits; otherwise sets up the consoles from the record and stops
// with the reason (fatal_error).
extern "C" void check_kernel_area(boot_params *bp, uint64_t k);
#endif
