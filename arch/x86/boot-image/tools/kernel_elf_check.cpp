#include "kernel_elf_check.h"

#include <stdio.h>

#include "decompressor/heap.h"
#include "elf64.h"

namespace mkimage {

namespace {

std::string hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
    return a < b + b_size && b < a + a_size;
}

} // namespace

std::string check_kernel_elf(const std::vector<uint8_t> &kernel, kernel_facts *facts)
{
    const std::string not_executable = "not an ELF64 little-endian x86-64 executable";
    elf64_file elf(kernel);
    if (!elf.valid())
        return not_executable + " (" + elf.error() + ")";
    if (elf.header().e_machine != EM_X86_64 || elf.header().e_type != ET_EXEC)
        return not_executable;
    if (kernel.size() > kernel_file_limit)
        return "kernel file larger than 4 GiB";
    // The decompressor copies the program headers aside into its heap,
    // emptied by then, with the heap's own allocation rule.
    uint64_t phdr_bytes = uint64_t(elf.header().e_phnum) * sizeof(elf64_program_header);
    if (!boot::heap_block_fits(0, phdr_bytes, boot::heap_size))
        return std::to_string(elf.header().e_phnum) + " program headers (" +
               std::to_string(phdr_bytes) + " bytes) do not fit the decompressor's " +
               std::to_string(boot::heap_size / 1024) + " KiB heap";

    std::vector<elf64_program_header> loads;
    for (const elf64_program_header &p : elf.program_headers())
        if (p.p_type == PT_LOAD)
            loads.push_back(p);

    const elf64_program_header *first = nullptr;
    uint64_t memory_end = kernel_physical_base;
    for (size_t i = 0; i < loads.size(); i++) {
        const elf64_program_header &p = loads[i];
        const std::string which = "loadable segment " + std::to_string(i) + " (p_paddr " +
                                  hex(p.p_paddr) + ")";
        // A segment with nothing in the file reads nothing from it.
        if (p.p_filesz != 0 && (p.p_offset > kernel.size() || p.p_filesz > kernel.size() - p.p_offset))
            return which + " lies outside the file";
        if (p.p_filesz > p.p_memsz)
            return which + " has more bytes in the file than in memory";
        if (p.p_paddr < kernel_physical_base)
            return which + ": destination below the output address";
        if (p.p_memsz > UINT64_MAX - p.p_paddr)
            return which + " wraps around the address space";
        uint64_t destination = p.p_paddr - kernel_physical_base;
        // A segment with nothing in the file moves nothing.
        if (p.p_filesz != 0) {
            if (destination > p.p_offset)
                return which + ": destination " + hex(destination) + " above its source " +
                       hex(p.p_offset) + " (relative to the output address)";
            for (size_t j = i + 1; j < loads.size(); j++)
                if (overlaps(destination, p.p_filesz, loads[j].p_offset, loads[j].p_filesz))
                    return which + ": destination reaches into the source of loadable segment " +
                           std::to_string(j);
        }
        // Each segment's memory is its own: the moves must not overwrite
        // one another's bytes.
        for (size_t j = 0; j < i; j++)
            if (overlaps(p.p_paddr, p.p_memsz, loads[j].p_paddr, loads[j].p_memsz))
                return which + ": its memory overlaps that of loadable segment " + std::to_string(j);
        if (p.p_paddr == kernel_physical_base && first == nullptr)
            first = &loads[i];
        if (p.p_paddr + p.p_memsz > memory_end)
            memory_end = p.p_paddr + p.p_memsz;
    }
    if (first == nullptr)
        return "no loadable segment linked at physical " + hex(kernel_physical_base);
    // The kernel is entered at the output address itself: without file bytes
    // there it would run its own ELF header.
    if (first->p_filesz == 0)
        return "the loadable segment linked at physical " + hex(kernel_physical_base) +
               " has no bytes in the file to start the kernel with";
    // The entry may be given as the segment's virtual or physical start.
    if (elf.header().e_entry != first->p_vaddr && elf.header().e_entry != first->p_paddr)
        return "entry " + hex(elf.header().e_entry) +
               " is not the start of the segment linked at physical " +
               hex(kernel_physical_base) + " (" + hex(first->p_vaddr) + ")";

    facts->memory_span = memory_end - kernel_physical_base;
    return "";
}

} // namespace mkimage
