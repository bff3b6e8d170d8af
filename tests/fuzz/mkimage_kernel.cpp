// The image build's kernel checks: every kernel they accept must be one the
// decompressor loads correctly. So for an accepted kernel each move's source
// lies inside the file, each destination at or below its source and short
// of every later segment's source, the loadable segments' memory ranges are
// disjoint, the lowest segment lies at 0x1000000 with bytes to enter, and
// the memory span is what the segments say. Empty ranges are empty: a
// segment with no file bytes reads and moves nothing, so its offset does not
// matter, and one with no memory either (a linker script's unused PHDRS
// entry) takes no place, so its address does not matter. The decompressor's
// own loading, run on the file, leaves every segment's bytes in their place.
//
// Input: the kernel file.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <asm/elf64.h>
#include <asm/kernel_base.h>

#include "decompressor/elf_load.h"
#include "fuzz_support.h"
#include "kernel_elf_check.h"
#include "payload_builder.h"
#include "test_support.h"

namespace {

using fuzz::require;

bool ranges_meet(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

bool empty(const fuzz::load_segment &s)
{
    return s.filesz == 0 && s.memsz == 0;
}

void check_accepted(const fuzz::bytes &kernel, const mkimage::kernel_facts &facts)
{
    std::vector<fuzz::load_segment> loads = fuzz::load_segments(kernel);
    const fuzz::load_segment *lowest = nullptr;
    uint64_t memory_end = KERNEL_PHYSICAL_BASE;
    for (size_t i = 0; i < loads.size(); i++) {
        const fuzz::load_segment &s = loads[i];
        if (empty(s))
            continue;
        require(s.paddr >= KERNEL_PHYSICAL_BASE, "accepted: a segment below the output");
        require(s.filesz <= s.memsz, "accepted: more file bytes than memory");
        require(s.memsz <= UINT64_MAX - s.paddr, "accepted: memory wrapping the address space");
        uint64_t destination = s.paddr - KERNEL_PHYSICAL_BASE;
        if (s.filesz != 0) {
            require(s.offset <= kernel.size() && s.filesz <= kernel.size() - s.offset,
                    "accepted: a move's source outside the file");
            require(destination <= s.offset, "accepted: a destination above its source");
            // Moved in order: a destination may cover what earlier moves
            // have read, never what a later one is still to read.
            for (size_t j = i + 1; j < loads.size(); j++)
                require(!ranges_meet(destination, s.filesz, loads[j].offset, loads[j].filesz),
                        "accepted: a destination reaching into a later segment's source");
        }
        for (size_t j = i + 1; j < loads.size(); j++)
            require(!ranges_meet(s.paddr, s.memsz, loads[j].paddr, loads[j].memsz),
                    "accepted: loadable segments overlap in memory");
        if (lowest == nullptr || s.paddr < lowest->paddr)
            lowest = &s;
        memory_end = std::max(memory_end, s.paddr + s.memsz);
    }
    require(lowest != nullptr && lowest->paddr == KERNEL_PHYSICAL_BASE,
            "accepted: the lowest segment is not at 0x1000000");
    require(lowest->filesz != 0, "accepted: the entry segment has no bytes in the file");
    require(facts.memory_span == memory_end - KERNEL_PHYSICAL_BASE, "accepted: wrong memory span");
}

// Where nothing is read or placed, nothing can matter: the kernel with the
// offset of every segment without file bytes far outside the file, and the
// address of every segment without memory at 0 (where linkers put unused
// PHDRS entries), is accepted too.
void check_empty_ranges_ignored(const fuzz::bytes &kernel)
{
    elf64_header h;
    memcpy(&h, kernel.data(), sizeof h);
    fuzz::bytes moved = kernel;
    bool changed = false;
    for (uint16_t i = 0; i < h.e_phnum; i++) {
        elf64_program_header p;
        uint64_t at = h.e_phoff + i * sizeof p;
        memcpy(&p, moved.data() + at, sizeof p);
        if (p.p_type != PT_LOAD || p.p_filesz != 0)
            continue;
        p.p_offset = ~uint64_t(0) - 0xFFF;
        if (p.p_memsz == 0)
            p.p_paddr = p.p_vaddr = 0;
        memcpy(moved.data() + at, &p, sizeof p);
        changed = true;
    }
    mkimage::kernel_facts facts;
    require(!changed || mkimage::check_kernel_elf(moved, &facts).empty(),
            "refused only for where an empty range lies");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::bytes kernel(data, data + size);
    mkimage::kernel_facts facts;
    if (!mkimage::check_kernel_elf(kernel, &facts).empty())
        return 0;
    check_accepted(kernel, facts);
    check_empty_ranges_ignored(kernel);

    // The decompressor loads in place, from the inflated file at the output.
    fuzz::bytes output = kernel;
    fuzz::fresh_decompressor();
    uint64_t at = reinterpret_cast<uintptr_t>(output.data());
    bool halted = test::halts([&] { boot::load_elf_segments(at); });
    require(!halted, "the decompressor cannot load a kernel the image build accepted");
    require(fuzz::segments_in_place(kernel, output.data()),
            "a segment of an accepted kernel is not in its place after loading");
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    const uint64_t base = KERNEL_PHYSICAL_BASE;
    return {
        test::build_elf({{PT_LOAD, 0x1000, base, 0x800, 0x1000}}, 0x2000, test::content::pattern),
        test::build_elf({{PT_LOAD, 0x200, base, 0x180, 0x400},
                         {PT_LOAD, 0x400, base + 0x400, 0x100, 0x100},
                         {PT_NOTE, 0x500, base + 0x500, 0x10, 0x10},
                         {PT_LOAD, 0x600, base + 0x600, 0, 0x200}},
                        0x700, test::content::pattern),
        test::build_elf({{PT_LOAD, 0x1000, base, 0x1000, 0x1000},
                         {PT_LOAD, 0x3000, base + 0x2000, 0x800, 0x2000}},
                        0x4000, test::content::mixed, 8),
        // Later segments linked below an earlier one, their bytes in the
        // file right under its destination: with the memory ranges apart,
        // only this way can a move reach into what a later one is still
        // to read, and one step does (the low byte of the later segment's
        // p_filesz). Small files, so that step is soon taken.
        test::build_elf({{PT_LOAD, 0x280, base + 0x200, 0x80, 0x80},
                         {PT_LOAD, 0x100, base, 0x100, 0x200}},
                        0x300, test::content::pattern),
        test::build_elf({{PT_LOAD, 0x300, base + 0x300, 0x80, 0x80},
                         {PT_LOAD, 0x200, base + 0x100, 0x100, 0x180},
                         {PT_LOAD, 0x380, base, 0x80, 0x100}},
                        0x400, test::content::pattern),
        // Unused PHDRS entries as linkers leave them: empty at p_paddr 0,
        // last with its offset inside the first destination (GNU ld), or
        // first (gold).
        test::build_elf({{PT_LOAD, 0x1000, base, 0x1000, 0x1000},
                         {PT_LOAD, 0x2000, base + 0x1000, 0x400, 0x800},
                         {PT_LOAD, 0x158, 0, 0, 0}},
                        0x2400, test::content::pattern),
        test::build_elf({{PT_LOAD, 0x1000, 0, 0, 0},
                         {PT_LOAD, 0x1000, base, 0x1000, 0x1000},
                         {PT_LOAD, 0x2000, base + 0x1000, 0x400, 0x800}},
                        0x2400, test::content::pattern),
    };
}

} // namespace fuzz
