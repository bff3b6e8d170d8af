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

// The window's `limit` bytes: the text over and over, without a NUL.
__attribute__((no_sanitize("coverage"))) void fill_window(uint8_t *window_text, uint64_t limit,
                                                          const uint8_t *text, size_t length)
{
    for (uint64_t i = 0, j = 0; i < limit; i++, j = j + 1 == length ? 0 : j + 1)
        window_text[i] = length != 0 && text[j] != 0 ? text[j] : 'x';
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    int32_t room = fuzz::search_buffer_size(data[0]);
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
    int32_t expected = fuzz::model_option_value(cmd_line, limit, name, &value);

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

    fuzz::check_numbers(value, boot::parse_number, "parse_number disagrees with the model");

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
    return {
        search_input(64, 0, "console", "root=/dev/sda1 console=ttyS0,9600"),
        search_input(4, 3, "console", "console=ttyS0,9600 quiet"),
        search_input(32, 15, "earlyprintk", "earlyprintk=serial earlyprintk=ttyS1,0x1c200"),
        search_input(32, 0, "earlyprintk", "earlyprintk serial\tearlyprintk=\xA0x"),
        search_input(0, 1, "initrd", "initrd= initrd=a.img,b.img"),
        search_input(0xF1, 0x1F, "a", "a=0x1f b a=019 "),
        search_input(0xF3, 0x10, "x", "x=1 y=0x"),
    };
}

} // namespace fuzz
