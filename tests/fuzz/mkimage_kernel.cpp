// The image build's kernel checks: every kernel they accept must be one the
// decompressor loads correctly. So for an accepted kernel each move's source
// lies inside the file, each destination at or below its source, the
// loadable segments' memory ranges are disjoint, the entry segment has bytes
// and the memory span is what the segments say; the offset of a segment
// with no file bytes does not matter; and the decompressor's own loading,
// run on the file, leaves every segment's bytes in their place.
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

void check_accepted(const fuzz::bytes &kernel, const mkimage::kernel_facts &facts)
{
    std::vector<fuzz::load_segment> loads = fuzz::load_segments(kernel);
    const fuzz::load_segment *entry = nullptr;
    uint64_t memory_end = KERNEL_PHYSICAL_BASE;
    for (size_t i = 0; i < loads.size(); i++) {
        const fuzz::load_segment &s = loads[i];
        require(s.paddr >= KERNEL_PHYSICAL_BASE, "accepted: a destination below the output");
        if (s.filesz != 0) {
            require(s.offset <= kernel.size() && s.filesz <= kernel.size() - s.offset,
                    "accepted: a move's source outside the file");
            require(s.paddr - KERNEL_PHYSICAL_BASE <= s.offset,
                    "accepted: a destination above its source");
        }
        for (size_t j = i + 1; j < loads.size(); j++)
            require(!ranges_meet(s.paddr, s.memsz, loads[j].paddr, loads[j].memsz),
                    "accepted: loadable segments overlap in memory");
        if (s.paddr == KERNEL_PHYSICAL_BASE && entry == nullptr)
            entry = &s;
        memory_end = std::max(memory_end, s.paddr + s.memsz);
    }
    require(entry != nullptr, "accepted: no segment at the entry");
    require(entry->filesz != 0, "accepted: the entry segment has no bytes in the file");
    require(facts.memory_span == memory_end - KERNEL_PHYSICAL_BASE, "accepted: wrong memory span");
}

// A segment with no file bytes moves nothing, so where its p_offset points
// cannot matter: the kernel with every such offset far outside the file is
// accepted too.
void check_offsets_of_empty_segments_ignored(const fuzz::bytes &kernel)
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
        memcpy(moved.data() + at, &p, sizeof p);
        changed = true;
    }
    mkimage::kernel_facts facts;
    require(!changed || mkimage::check_kernel_elf(moved, &facts).empty(),
            "refused only for the offset of a segment with no file bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::bytes kernel(data, data + size);
    mkimage::kernel_facts facts;
    if (!mkimage::check_kernel_elf(kernel, &facts).empty())
        return 0;
    check_accepted(kernel, facts);
    check_offsets_of_empty_segments_ignored(kernel);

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
    };
}

} // namespace fuzz
