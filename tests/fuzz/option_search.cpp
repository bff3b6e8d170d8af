// The command-line search and the number parser against plain models of
// their rules: a value counts only for a word that starts with the name and
// "=", the last one wins, words end at bytes 0x01-0x20, the scan stops at a
// NUL or the end of the 64 KiB window, the buffer gets the value cut to its
// size; numbers in base 0, 8, 10 and 16.
//
// Input: a size selector, a flags byte (bits 0-3: the command line's
// address mod 16; bit 4: no NUL, the text repeated to the window's end), the
// name's length, the name, then the command line.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <asm/bootparam.h>

#include "decompressor/cmdline.h"
#include "decompressor/globals.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t window = 0x10000;
constexpr uint8_t unterminated_flag = 0x10;

bool is_space(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// The value of the last word "name=value" among the text's first `limit`
// bytes (or up to its NUL), and its length; -1 and "" when there is none.
// Not traced for coverage: it scans up to 64 KiB a run, and only the
// search under test should steer the fuzzer.
__attribute__((no_sanitize("coverage"))) int32_t model_search(const uint8_t *text, uint64_t limit,
                                                              const std::string &name,
                                                              std::string *value)
{
    uint64_t end = 0;
    while (end < limit && text[end] != 0)
        end++;
    int32_t length = -1;
    value->clear();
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

uint32_t worth(char c)
{
    const char *digits = "0123456789abcdef";
    char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const char *at = c != 0 ? strchr(digits, lower) : nullptr;
    return at != nullptr ? static_cast<uint32_t>(at - digits) : 16;
}

uint64_t model_number(const std::string &text, size_t *used, uint32_t base)
{
    auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
    bool prefix = at(0) == '0' && (at(1) == 'x' || at(1) == 'X');
    if (base == 0)
        base = prefix && worth(at(2)) < 16 ? 16 : at(0) == '0' ? 8 : 10;
    size_t i = base == 16 && prefix ? 2 : 0;
    uint64_t value = 0;
    for (; worth(at(i)) < base; i++)
        value = value * base + worth(at(i));
    *used = i;
    return value;
}

// The window's `limit` bytes: the text over and over, without a NUL.
__attribute__((no_sanitize("coverage"))) void fill_window(uint8_t *window_text, uint64_t limit,
                                                          const uint8_t *text, size_t length)
{
    for (uint64_t i = 0, j = 0; i < limit; i++, j = j + 1 == length ? 0 : j + 1)
        window_text[i] = length != 0 && text[j] != 0 ? text[j] : 'x';
}

int32_t buffer_size(uint8_t selector)
{
    static const int32_t special[] = {INT32_MIN, -1000, -1, 0x7FFFFFFF, 0xFFFF, 0x10000, 0x10001,
                                      0x20000};
    if (selector >= 0xF0)
        return special[(selector - 0xF0) % (sizeof special / sizeof special[0])];
    return selector;
}

void check_numbers(const std::string &text)
{
    std::string cut = text.substr(0, strnlen(text.c_str(), text.size()));
    for (uint32_t base : {0u, 8u, 10u, 16u}) {
        const char *end = nullptr;
        uint64_t got = boot::parse_number(cut.c_str(), &end, base);
        size_t used;
        uint64_t expected = model_number(cut, &used, base);
        fuzz::require(got == expected && end == cut.c_str() + used,
                      "parse_number disagrees with the model");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    int32_t room = buffer_size(data[0]);
    uint32_t misalignment = data[1] & 15;
    bool unterminated = data[1] & unterminated_flag;
    size_t name_length = std::min<size_t>(data[2], size - 3);
    std::string name(reinterpret_cast<const char *>(data + 3), name_length);
    name = name.c_str();   // the search sees the name up to its NUL
    const uint8_t *text = data + 3 + name_length;
    size_t text_length = std::min<uint64_t>(size - 3 - name_length, window - 1 - misalignment);

    // The command line at the wanted address mod 16, in an allocation that
    // ends right after its NUL, or right at the window's end when it has
    // none: any read past either is a sanitizer report.
    uint64_t limit = window - misalignment;
    size_t allocation = unterminated ? window : misalignment + text_length + 1;
    void *block = nullptr;
    fuzz::require(posix_memalign(&block, 16, allocation) == 0, "harness: out of memory");
    uint8_t *cmd_line = static_cast<uint8_t *>(block) + misalignment;
    if (unterminated)
        fill_window(cmd_line, limit, text, text_length);
    else {
        memcpy(cmd_line, text, text_length);
        cmd_line[text_length] = 0;
    }

    std::string value;
    int32_t expected = model_search(cmd_line, limit, name, &value);

    // The search writes at most the value and its NUL.
    size_t capacity = room <= 0 ? 0 : std::min<uint64_t>(room, window + 1);
    char *buffer = static_cast<char *>(malloc(capacity + 1));
    memset(buffer, 0xA5, capacity);
    int32_t got = boot::find_option_value(reinterpret_cast<uintptr_t>(cmd_line), name.c_str(),
                                          buffer, room);
    fuzz::require(got == expected, "find_option_value's result disagrees with the model");
    if (room > 0) {
        size_t kept = std::min<size_t>(value.size(), size_t(room) - 1);
        fuzz::require(memcmp(buffer, value.data(), kept) == 0 && buffer[kept] == 0,
                      "find_option_value's buffer disagrees with the model");
    } else {
        fuzz::require(capacity == 0, "harness");
    }

    check_numbers(value);

    // The same search through the record's two command-line fields (the
    // full window once is enough).
    if (!unterminated) {
        fuzz::fresh_decompressor();
        boot_params bp{};
        uint64_t address = reinterpret_cast<uintptr_t>(cmd_line);
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        bp.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
        boot::boot_params_ptr() = &bp;
        char small[32];
        fuzz::require(boot::find_boot_option_value(name.c_str(), small, sizeof small) == expected,
                      "find_boot_option_value disagrees with find_option_value");
    }
    free(buffer);
    free(block);
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    auto search = [](uint8_t size, uint8_t flags, const std::string &name,
                     const std::string &text) {
        bytes b = {size, flags, static_cast<uint8_t>(name.size())};
        b.insert(b.end(), name.begin(), name.end());
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    return {
        search(64, 0, "console", "root=/dev/sda1 console=ttyS0,9600"),
        search(4, 3, "console", "console=ttyS0,9600 quiet"),
        search(32, 15, "earlyprintk", "earlyprintk=serial earlyprintk=ttyS1,0x1c200"),
        search(32, 0, "earlyprintk", "earlyprintk serial\tearlyprintk=\xA0x"),
        search(0, 1, "initrd", "initrd= initrd=a.img,b.img"),
        search(0xF1, 0x1F, "a", "a=0x1f b a=019 "),
        search(0xF3, 0x10, "x", "x=1 y=0x"),
    };
}

} // namespace fuzz
