/*
 * Supplies the fuzz targets with a decompressor state for each run, an independent reading of ELF
 * load segments, and deliberately simple models to compare the real command-line and number
 * parsers with. Each target defines its own seeds(), and the start-up hook at the end either
 * writes those to disk and exits or lets fuzzing begin. Failed checks go through require(), which
 * aborts the process. The heap mapping is made once and shared by all runs, while the
 * decompressor's globals are set again by each fresh_decompressor() call, so that call must come
 * before the code under test.
 */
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

// Does not return when `ok` is false, so code after a call may rely on the property it checked.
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
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. The check compares the
    // exact address, which catches both MAP_FAILED and a mapping placed elsewhere.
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
        // `ok` comes last so that fclose runs even after a short write; its own result matters
        // because buffered bytes may fail only when flushed.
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
    // Mapped on the first call only: a second mapping at the same fixed address would be refused.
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
    // The offset is tested first so that the subtraction cannot wrap. `table` cannot overflow
    // either, as e_phnum has 16 bits.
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

// Does no bounds checks of its own: load_segments validates only the header table, so callers pass
// kernels that check_kernel_elf has accepted. Segments without file bytes are skipped because
// their offset may point anywhere.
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

bool is_space(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// Not traced for coverage: it scans up to 64 KiB a run, and only the
// search under test should steer the fuzzer.
__attribute__((no_sanitize("coverage"))) int32_t model_option_value(const uint8_t *text,
                                                                    uint64_t limit,
                                                                    const std::string &name,
                                                                    std::string *value)
{
    uint64_t end = 0;
    while (end < limit && text[end] != 0)
        end++;
    int32_t length = -1;
    value->clear();
    // There is no early exit on a match, so the last one wins: for "a=1 a=22" and name "a" the
    // value is "22" and the result 2. An empty value, "a=", gives 0, not -1.
    for (uint64_t i = 0; i < end;) {
        if (is_space(text[i])) {
            i++;
            continue;
        }
        uint64_t start = i;
        while (i < end && !is_space(text[i]))
            i++;
        const char *word = reinterpret_cast<const char *>(text + start);
        uint64_t word_length = i - start;
        if (word_length > name.size() && memcmp(word, name.data(), name.size()) == 0 &&
            word[name.size()] == '=') {
            value->assign(word + name.size() + 1, word_length - name.size() - 1);
            length = static_cast<int32_t>(value->size());
        }
    }
    return length;
}

namespace {

// A character that is no hex digit is worth 16, which is at least any base used here and so ends
// the digit loop.
uint32_t worth(char c)
{
    const char *digits = "0123456789abcdef";
    char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const char *at = c != 0 ? strchr(digits, lower) : nullptr;
    return at != nullptr ? static_cast<uint32_t>(at - digits) : 16;
}

} // namespace

uint64_t model_number(const std::string &text, size_t *used, uint32_t base)
{
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    bool prefix = at(0) == '0' && (at(1) == 'x' || at(1) == 'X');
    // The prefix selects base 16 only when a hex digit follows: "0x1f" gives 31 with 4 characters
    // used, but "0xg" is read as octal, giving 0 with 1 used.
    if (base == 0)
        base = prefix && worth(at(2)) < 16 ? 16 : at(0) == '0' ? 8 : 10;
    size_t i = base == 16 && prefix ? 2 : 0;
    uint64_t value = 0;
    for (; worth(at(i)) < base; i++)
        value = value * base + worth(at(i));
    *used = i;
    return value;
}

// The name's length is stored in one byte, so names must not exceed 255 characters.
bytes search_input(uint8_t size, uint8_t flags, const std::string &name, const std::string &text)
{
    bytes b = {size, flags, static_cast<uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

int32_t search_buffer_size(uint8_t selector)
{
    static const int32_t special[] = {INT32_MIN, -1000, -1, 0x7FFFFFFF, 0xFFFF, 0x10000, 0x10001,
                                      0x20000};
    if (selector >= 0xF0)
        return special[(selector - 0xF0) % (sizeof special / sizeof special[0])];
    return selector;
}

void check_numbers(const std::string &text, number_parser parse, const char *what)
{
    // The parser stops at a NUL but the model takes a std::string, so both get the text cut at its
    // first NUL.
    std::string cut = text.substr(0, strnlen(text.c_str(), text.size()));
    for (uint32_t base : {0u, 8u, 10u, 16u}) {
        const char *end = nullptr;
        uint64_t got = parse(cut.c_str(), &end, base);
        size_t used;
        uint64_t expected = model_number(cut, &used, base);
        require(got == expected && end == cut.c_str() + used, what);
    }
}

} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // write_seeds ends the process itself, so no input is run when the variable is set.
    if (const char *directory = getenv("FUZZ_WRITE_SEEDS"))
        fuzz::write_seeds(directory);
    return 0;
}
