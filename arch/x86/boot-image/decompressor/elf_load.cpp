#include "elf_load.h"

#include <asm/hw.h>

#include "console.h"
#include "heap.h"
#include "string_routines.h"

namespace boot {

void load_elf_segments(uint64_t output)
{
    // The header and the program headers are copied aside: the first
    // segment's destination, the output address itself, overwrites them.
    elf64_header header;
    memcpy(&header, hw::phys(output), sizeof(header));

    if (header.e_ident[0] != 0x7F || header.e_ident[1] != 'E' || header.e_ident[2] != 'L' ||
        header.e_ident[3] != 'F')
        fatal_error("Kernel is not a valid ELF file");

    console_puts("Parsing ELF... ");

    uint64_t phdrs_size = uint64_t(header.e_phnum) * sizeof(elf64_program_header);
    elf64_program_header *phdrs = static_cast<elf64_program_header *>(heap_alloc(phdrs_size));
    if (phdrs == nullptr)
        fatal_error("Failed to allocate space for phdrs");
    memcpy(phdrs, hw::phys(output + header.e_phoff), phdrs_size);

    // In order, each moved upward: the payload is built so that every
    // destination lies at or below its source and short of later sources.
    for (uint16_t i = 0; i < header.e_phnum; i++) {
        const elf64_program_header &ph = phdrs[i];
        if (ph.p_type != PT_LOAD)
            continue;
        memcpy(hw::phys(output + ph.p_paddr - kernel_physical_base),
               hw::phys(output + ph.p_offset), ph.p_filesz);
    }

    heap_free(phdrs);
}

} // namespace boot
