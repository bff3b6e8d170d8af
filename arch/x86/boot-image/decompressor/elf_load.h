// Moving the kernel's loadable ELF segments to their places.
#pragma once

#include <stdint.h>

#include <asm/elf64.h>
#include <asm/kernel_base.h>

namespace boot {

// Where the kernel proper is linked; a segment's place is the output address
// plus its physical address less this.
constexpr uint64_t kernel_physical_base = KERNEL_PHYSICAL_BASE;

// Moves each PT_LOAD segment of the ELF image inflated at `output` from
// output + p_offset to output + p_paddr - kernel_physical_base.
void load_elf_segments(uint64_t output);

} // namespace boot
