#include "kernel_elf_check.h"

#include <stdio.h>
#include <string.h>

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

// Whether two ranges share a byte; an empty range shares none.
bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

const char *const what_is_needed =
    "the kernel must be an ELF64 x86-64 executable (ET_EXEC, linked -static)";

// What the file is when it is not the kind of ELF file a kernel must be;
// "" when it is.
std::string not_a_kernel_file(const std::vector<uint8_t> &kernel)
{
    if (kernel.size() < 16 || memcmp(kernel.data(), "\x7f" "ELF", 4) != 0)
        return "not an ELF file";
    if (kernel[4] != ELFCLASS64)
        return kernel[4] == 1 ? "a 32-bit ELF file" : "an ELF file of unknown class";
    if (kernel[5] != ELFDATA2LSB)
        return kernel[5] == 2 ? "a big-endian ELF file" : "an ELF file of unknown byte order";
    if (kernel.size() < sizeof(elf64_header))
        return "an ELF file cut short in its header";
    elf64_header h;
    memcpy(&h, kernel.data(), sizeof h);
    if (h.e_machine != EM_X86_64)
        return "an ELF file for machine " + std::to_string(h.e_machine) + ", not x86-64";
    switch (h.e_type) {
    case ET_EXEC:
        return "";
    case 1:
        return "an object file (ET_REL), not a linked executable";
    case 3:
        return "a position-independent executable or shared library (ET_DYN)";
    case 4:
        return "a core dump (ET_CORE)";
    default:
        return "an ELF file of type " + std::to_string(h.e_type) + ", not an executable";
    }
}

// A loadable segment that occupies no memory and has no bytes in the file:
// a linker script's unused PHDRS entry gives one, at p_paddr 0 and any
// p_offset. It takes no place and moves nothing, so nothing about it matters.
bool empty(const elf64_program_header &p)
{
    return p.p_memsz == 0 && p.p_filesz == 0;
}

} // namespace

std::string check_kernel_elf(const std::vector<uint8_t> &kernel, kernel_facts *facts)
{
    std::string kind = not_a_kernel_file(kernel);
    if (!kind.empty())
        return kind + ": " + what_is_needed;
    elf64_file elf(kernel);
    if (!elf.valid())
        return "a damaged ELF file (" + elf.error() + ")";
    if (kernel.size() > kernel_file_limit)
        return "file larger than 4 GiB, more than the image's 32-bit sizes hold";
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
    auto name = [&](size_t i) {
        return "loadable segment " + std::to_string(i) + " (p_paddr " + hex(loads[i].p_paddr) + ")";
    };

    // The kernel's memory image starts at its lowest segment, which the
    // image places at the output address.
    const elf64_program_header *first = nullptr;
    for (const elf64_program_header &p : loads)
        if (!empty(p) && (first == nullptr || p.p_paddr < first->p_paddr))
            first = &p;
    if (first == nullptr)
        return "no loadable segment with contents: the kernel's first one must be linked at physical " +
               hex(kernel_physical_base);
    if (first->p_paddr != kernel_physical_base)
        return "first loadable segment linked at physical " + hex(first->p_paddr) + "; it must be " +
               hex(kernel_physical_base);

    uint64_t memory_end = kernel_physical_base;
    for (size_t i = 0; i < loads.size(); i++) {
        const elf64_program_header &p = loads[i];
        if (empty(p))
            continue;
        // A segment with nothing in the file reads nothing from it.
        if (p.p_filesz != 0 && (p.p_offset > kernel.size() || p.p_filesz > kernel.size() - p.p_offset))
            return name(i) + ": its " + hex(p.p_filesz) + " bytes at file offset " + hex(p.p_offset) +
                   " lie outside the file";
        if (p.p_filesz > p.p_memsz)
            return name(i) + " has more bytes in the file than in memory";
        if (p.p_memsz > UINT64_MAX - p.p_paddr)
            return name(i) + " wraps around the address space";
        // The decompressor inflates the file at the output address and
        // moves each segment, in order and upward, to its place: output +
        // p_paddr - 0x1000000. A segment with nothing in the file moves
        // nothing.
        uint64_t destination = p.p_paddr - kernel_physical_base;
        if (p.p_filesz != 0) {
            if (destination > p.p_offset)
                return name(i) + " is linked " + hex(destination) + " bytes past physical " +
                       hex(kernel_physical_base) + " but lies only " + hex(p.p_offset) +
                       " bytes into the file: segments are moved down in place, so p_paddr - " +
                       hex(kernel_physical_base) + " must not exceed p_offset";
            for (size_t j = i + 1; j < loads.size(); j++)
                if (overlaps(destination, p.p_filesz, loads[j].p_offset, loads[j].p_filesz))
                    return name(i) + " would overwrite the file bytes of loadable segment " +
                           std::to_string(j) + " before they are moved: segments are moved in "
                           "order, so p_paddr - " + hex(kernel_physical_base) + " + p_filesz of "
                           "each must not reach into the bytes (p_offset) of a later one";
        }
        // Each segment's memory is its own: the moves must not overwrite
        // one another's bytes.
        for (size_t j = 0; j < i; j++)
            if (overlaps(p.p_paddr, p.p_memsz, loads[j].p_paddr, loads[j].p_memsz))
                return name(i) + ": its memory overlaps that of loadable segment " + std::to_string(j);
        if (p.p_paddr + p.p_memsz > memory_end)
            memory_end = p.p_paddr + p.p_memsz;
    }
    // The kernel is entered at the output address itself: without file bytes
    // there it would run its own ELF header.
    if (first->p_filesz == 0)
        return "the loadable segment linked at physical " + hex(kernel_physical_base) +
               " has no bytes in the file to start the kernel with";
    // The entry may be given as the segment's virtual or physical start.
    if (elf.header().e_entry != first->p_vaddr && elf.header().e_entry != first->p_paddr)
        return "entry " + hex(elf.header().e_entry) +
               " is not the start of the segment linked at physical " +
               hex(kernel_physical_base) + " (" + hex(first->p_vaddr) +
               "): the kernel is entered at that segment's first byte";

    facts->memory_span = memory_end - kernel_physical_base;
    return "";
}

} // namespace mkimage
