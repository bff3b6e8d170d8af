// The real-mode setup's command-line searches and number parser against
// plain models: find_option_value as the decompressor's (the last
// "name=value" word wins), find_option_flag the 1-based position of the
// first word equal to the name, both reading through FS from a linear
// address below 1 MiB, at most to the end of that 64 KiB segment. Every byte
// of the segment outside the command line (and after its NUL) is poisoned,
// so a search that reads there is a sanitizer report.
//
// Input: a size selector, a flags byte (bits 0-3: the address mod 16; bits 4
// and 6: no NUL, the text repeated to the segment's end; bit 5: a segment
// high in the first megabyte), the name's length, the name, then the
// command line.
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "fake_pc.h"
#include "fuzz_support.h"
#include "setup/command_line.h"

namespace {

constexpr uint32_t window = 0x10000;

// 1-based position of the first word equal to `name`, or 0. A word cut by
// the segment's end is no word: the search never sees what ends it.
__attribute__((no_sanitize("coverage"))) int32_t model_flag(const uint8_t *text, uint32_t limit,
                                                            const std::string &name)
{
    for (uint32_t i = 0; i < limit && text[i] != 0;) {
        if (fuzz::is_space(text[i])) {
            i++;
            continue;
        }
        uint32_t start = i;
        while (i < limit && text[i] != 0 && !fuzz::is_space(text[i]))
            i++;
        if (i < limit && i - start == name.size() &&
            memcmp(text + start, name.data(), name.size()) == 0)
            return int32_t(start + 1);
    }
    return 0;
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fake::reset_pc(), true);
    (void)ready;
    if (size < 3)
        return 0;
    int32_t room = fuzz::search_buffer_size(data[0]);
    uint32_t misalignment = data[1] & 15;
    // Rarer than the rest: a search of the whole segment is slow.
    bool unterminated = (data[1] & 0x50) == 0x50;
    uint32_t segment_base = data[1] & 0x20 ? 0xFFFF0 : 0x20000;
    size_t name_length = std::min<size_t>(data[2], size - 3);
    std::string name(reinterpret_cast<const char *>(data + 3), name_length);
    name = name.c_str();   // the searches see the name up to its NUL
    const uint8_t *text = data + 3 + name_length;
    uint32_t limit = window - misalignment;
    size_t text_length = std::min<size_t>(size - 3 - name_length, limit - 1);

    uint32_t address = segment_base + misalignment;
    uint8_t *segment = fake::pc().memory + segment_base;
    uint8_t *cmd_line = segment + misalignment;
    size_t used;   // bytes of the segment from the command line on that a search may read
    if (unterminated) {
        for (uint32_t i = 0; i < limit; i++)
            cmd_line[i] =
                text_length != 0 && text[i % text_length] != 0 ? text[i % text_length] : 'x';
        used = limit;
    } else {
        memcpy(cmd_line, text, text_length);
        cmd_line[text_length] = 0;
        used = text_length + 1;
    }
    ASAN_POISON_MEMORY_REGION(segment, misalignment);
    ASAN_POISON_MEMORY_REGION(cmd_line + used, limit - used);

    std::string value;
    int32_t expected = fuzz::model_option_value(cmd_line, limit, name, &value);
    int32_t expected_flag = model_flag(cmd_line, limit, name);

    size_t capacity = room <= 0 ? 0 : std::min<size_t>(size_t(room), window + 1);
    // Exactly the room the search may use: a byte written past it is a report.
    char *buffer = static_cast<char *>(malloc(capacity));
    int32_t got = find_option_value(address, name.c_str(), buffer, room);
    int32_t got_flag = find_option_flag(address, name.c_str());
    ASAN_UNPOISON_MEMORY_REGION(segment, window);

    fuzz::require(got == expected, "find_option_value's result disagrees with the model");
    if (room > 0) {
        size_t kept = std::min<size_t>(value.size(), size_t(room) - 1);
        fuzz::require(memcmp(buffer, value.data(), kept) == 0 && buffer[kept] == 0,
                      "find_option_value's buffer disagrees with the model");
    }
    free(buffer);
    fuzz::require(got_flag == expected_flag, "find_option_flag disagrees with the model");
    fuzz::check_numbers(value, parse_number, "the setup's parse_number disagrees with the model");
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    return {
        search_input(64, 0, "console", "root=/dev/sda1 console=uart8250,io,0x3f8,115200n8"),
        search_input(32, 0x2F, "earlyprintk", "earlyprintk=serial,ttyS1,57600 debug"),
        search_input(4, 3, "debug", "quiet debugging debug=1 debug"),
        search_input(16, 0x5F, "debug", "xdebug\tdebug"),
        search_input(0, 0, "a", "a=0x1f b a=019 a=0X"),
        search_input(0xF1, 0x21, "x", "x=1 x"),
    };
}

} // namespace fuzz
