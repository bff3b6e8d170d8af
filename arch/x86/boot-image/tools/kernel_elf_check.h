// What the image build requires of the kernel ELF it wraps: the properties
// on which the decompressor's in-place segment loading relies, checked
// before anything is written.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <asm/kernel_base.h>

namespace mkimage {

// Physical address at which the kernel proper is linked; the decompressor's
// output address K stands for it.
constexpr uint64_t kernel_physical_base = KERNEL_PHYSICAL_BASE;

// The gzip trailer and init_size hold the kernel's length in 32 bits.
constexpr uint64_t kernel_file_limit = 0xFFFFFFFF;

struct kernel_facts {
    // Bytes from kernel_physical_base to the end of the highest loadable
    // segment in memory (p_paddr + p_memsz): the kernel's memory image.
    uint64_t memory_span = 0;
};

// Returns "" when the kernel can be wrapped and fills `facts`; otherwise
// the reason for refusing it.
std::string check_kernel_elf(const std::vector<uint8_t> &kernel, kernel_facts *facts);

} // namespace mkimage
