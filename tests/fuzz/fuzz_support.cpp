#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <asm/elf64.h>
#include <asm/kernel_base.h>

#include "decompressor/globals.h"
#include "decompressor/heap.h"
#include "test_support.h"

namespace fuzz {

void require(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "fuzz finding: %s\n", what);
    abort();
}

namespace {

// Above AddressSanitizer's shadow (which ends near 16 TiB) and below 2^46.
constexpr uint64_t heap_address = 0x200000000000;

uint8_t *map_heap()
{
    uint64_t size = boot::heap_size + 0x1000;
    void *p = mmap(reinterpret_cast<void *>(heap_address), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    require(p == reinterpret_cast<void *>(heap_address), "cannot map the decompressor heap");
    mprotect(static_cast<uint8_t *>(p) + boot::heap_size, 0x1000, PROT_NONE);
    return static_cast<uint8_t *>(p);
}

void write_seeds(const char *directory)
{
    std::vector<bytes> all = seeds();
    for (size_t i = 0; i < all.size(); i++) {
        std::string path = std::string(directory) + "/seed-" + std::to_string(i);
        FILE *f = fopen(path.c_str(), "wb");
        bool ok = f != nullptr && fwrite(all[i].data(), 1, all[i].size(), f) == all[i].size();
        ok = f != nullptr && fclose(f) == 0 && ok;
        if (!ok) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            exit(1);
        }
    }
    exit(0);
}

} // namespace

uint8_t *fresh_decompressor()
{
    static uint8_t *heap = map_heap();
    test::reset_decompressor_state();
    boot::heap_start() = reinterpret_cast<uintptr_t>(heap);
    boot::heap_end() = boot::heap_start() + boot::heap_size;
    return heap;
}

std::vector<load_segment> load_segments(const bytes &elf)
{
    std::vector<load_segment> loads;
    elf64_header h;
    if (elf.size() < sizeof h)
        return loads;
    memcpy(&h, elf.data(), sizeof h);
    uint64_t table = uint64_t(h.e_phnum) * sizeof(elf64_program_header);
    if (h.e_phoff > elf.size() || table > elf.size() - h.e_phoff)
        return loads;
    for (uint16_t i = 0; i < h.e_phnum; i++) {
        elf64_program_header p;
        memcpy(&p, elf.data() + h.e_phoff + i * sizeof p, sizeof p);
        if (p.p_type == PT_LOAD)
            loads.push_back({p.p_offset, p.p_paddr, p.p_filesz, p.p_memsz});
    }
    return loads;
}

bool segments_in_place(const bytes &kernel, const uint8_t *output)
{
    for (const load_segment &s : load_segments(kernel))
        if (s.filesz != 0 && memcmp(output + (s.paddr - KERNEL_PHYSICAL_BASE),
                                    kernel.data() + s.offset, s.filesz) != 0)
            return false;
    return true;
}

bytes text_bytes(const std::string &text)
{
    return bytes(text.begin(), text.end());
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *directory = getenv("FUZZ_WRITE_SEEDS"))
        fuzz::write_seeds(directory);
    return 0;
}
