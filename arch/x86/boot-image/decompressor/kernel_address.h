// K, the decompressor's output address, as both heads compute it from the
// run address R of decompressor_start_32 (head_defs.h has their rule in
// assembly): R rounded up to the alignment A, at least 16 MiB. Whoever must
// know where the decompressor will work beforehand (the EFI stub, claiming
// that memory) asks here, so the two cannot drift apart.
#pragma once

#include <stdint.h>

#include <asm/kernel_base.h>

namespace boot {

// The lowest alignment K may have: the kernel checks its own for it.
constexpr uint64_t kernel_alignment_min = 0x200000;

// A: `kernel_alignment` when it is a power of two of at least 2 MiB, else
// 2 MiB (whatever a loader wrote there).
constexpr uint64_t kernel_output_alignment(uint32_t kernel_alignment)
{
    if ((kernel_alignment & (kernel_alignment - 1)) != 0 || kernel_alignment < kernel_alignment_min)
        return kernel_alignment_min;
    return kernel_alignment;
}

// K for the run address `run`; 0 when rounding up would pass 2^64.
constexpr uint64_t kernel_output_address(uint64_t run, uint32_t kernel_alignment)
{
    uint64_t a = kernel_output_alignment(kernel_alignment);
    if (run > ~uint64_t(0) - (a - 1))
        return 0;
    uint64_t k = (run + a - 1) & ~(a - 1);
    return k < KERNEL_PHYSICAL_BASE ? KERNEL_PHYSICAL_BASE : k;
}

} // namespace boot
