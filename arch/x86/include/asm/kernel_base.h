/* Where the kernel proper is linked: its first loadable segment, which begins
 * with its entry, sits at this physical address. The boot image places the
 * kernel at an output address that stands for it; the kernel counts its load
 * offset from it. Plain macro: assembly, linker scripts and C++ share it. */
#pragma once

#define KERNEL_PHYSICAL_BASE 0x1000000
