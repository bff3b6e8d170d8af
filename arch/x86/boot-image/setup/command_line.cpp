/*
 * Reads the kernel command line through FS and offers small text helpers. Both option searches
 * first turn the linear address into a segment and a start offset, then read byte by byte up to
 * offset 0xFFFF. The value search and the number parser hand the work to the shared cmdline code,
 * while the flag search is a state machine of its own.
 */
#include "command_line.h"

#include <asm/cmdline_scan.h>

#include "realmode_hw.h"

namespace {

using cmdline::is_space;

// Points FS at the command line and returns the offset of its first byte.
uint16_t address_command_line(uint32_t cmd_line)
{
    // 0x12345 becomes segment 0x1234, offset 5. An address of 1 MiB or more would lose its top
    // bits in the cast, so callers must keep below that.
    hw::set_fs(static_cast<uint16_t>(cmd_line >> 4));
    return static_cast<uint16_t>(cmd_line & 0xF);
}

} // namespace

int32_t find_option_value(uint32_t cmd_line, const char *name, char *buffer, int32_t size)
{
    if (cmd_line == 0)
        return -1;
    // The offset runs up to 0xFFFF and no further (at most 65536 - start).
    uint16_t start = address_command_line(cmd_line);
    return cmdline::find_option_value([start](uint32_t i) { return hw::rdfs8(static_cast<uint16_t>(start + i)); },
                                      0x10000 - start, name, buffer, size);
}

int32_t find_option_flag(uint32_t cmd_line, const char *name)
{
    if (cmd_line == 0)
        return -1;
    // Kept in 32 bits so that it can pass 0xFFFF and end the loop; a 16-bit offset would wrap to
    // 0.
    uint32_t offset = address_command_line(cmd_line);

    enum { word_start, word_compare, word_skip } state = word_start;
    const char *p = name;
    int32_t word = 0;
    for (int32_t position = 1; offset <= 0xFFFF; offset++, position++) {
        uint8_t c = hw::rdfs8(static_cast<uint16_t>(offset));
        switch (state) {
        case word_start:
            if (c == 0)
                return 0;
            if (is_space(c))
                break;
            p = name;
            word = position;
            state = word_compare;
            // The first character of the word has to be compared in this same pass.
            [[fallthrough]];
        case word_compare:
            // The end of the name is tested before the end of the line, so a match in the last
            // word counts. Searching "a quiet" for "quiet" returns 3, while "quieter" is skipped.
            if (*p == 0) {
                if (c == 0 || is_space(c))
                    return word;
                state = word_skip;
            } else if (c == 0) {
                return 0;
            } else if (is_space(c)) {
                // The word ended inside the name: the next word may match.
                state = word_start;
            } else if (c != static_cast<uint8_t>(*p++)) {
                state = word_skip;
            }
            break;
        case word_skip:
            if (c == 0)
                return 0;
            if (is_space(c))
                state = word_start;
            break;
        }
    }
    return 0;
}

uint64_t parse_number(const char *text, const char **end, uint32_t base)
{
    return cmdline::parse_number(text, end, base);
}

int setup_strncmp(const char *a, const char *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        uint8_t ca = static_cast<uint8_t>(a[i]);
        uint8_t cb = static_cast<uint8_t>(b[i]);
        // A string that ends early compares lower, as its NUL is below any other byte.
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both strings ended together, so the bytes behind the NUL are not read.
        if (ca == 0)
            return 0;
    }
    return 0;
}
