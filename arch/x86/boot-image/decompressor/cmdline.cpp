#include "cmdline.h"

#include <asm/hw.h>

#include "globals.h"

namespace boot {

namespace {

// Worth of a hexadecimal digit, or 16 for any other character.
uint32_t digit_worth(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 16;
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

// Every control character and the space separate words; bytes of 0x80 and
// above are ordinary word characters.
bool is_space(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// The search reads at most this window, counted from the address rounded
// down to 16, so an unterminated command line is never read past 64 KiB.
constexpr uint64_t cmd_line_window = 0x10000;

} // namespace

uint64_t parse_number(const char *text, const char **end, uint32_t base)
{
    const char *p = text;
    if (base == 0) {
        if (p[0] == '0' && is_x(p[1]) && digit_worth(p[2]) < 16)
            base = 16;
        else if (p[0] == '0')
            base = 8;
        else
            base = 10;
    }
    if (base == 16 && p[0] == '0' && is_x(p[1]))
        p += 2;
    uint64_t value = 0;
    for (uint32_t worth; (worth = digit_worth(*p)) < base; p++)
        value = value * base + worth;
    if (end)
        *end = p;
    return value;
}

int32_t find_option_value(uint64_t cmd_line, const char *option, char *buffer, int32_t size)
{
    if (cmd_line == 0)
        return -1;
    const uint8_t *text = hw::phys(cmd_line);
    uint64_t limit = cmd_line_window - cmd_line % 16;

    enum { word_start, word_compare, word_skip, value_copy } state = word_start;
    const char *p = option;
    int32_t length = -1;
    char *o = buffer;
    for (uint64_t i = 0; i < limit && text[i] != 0; i++) {
        uint8_t c = text[i];
        switch (state) {
        case word_start:
            if (is_space(c))
                break;
            p = option;
            state = word_compare;
            [[fallthrough]];
        case word_compare:
            if (c == '=' && *p == 0) {
                length = 0;
                o = buffer;
                state = value_copy;
            } else if (is_space(c)) {
                state = word_start;
            } else if (c != static_cast<uint8_t>(*p++)) {
                state = word_skip;
            }
            break;
        case word_skip:
            if (is_space(c))
                state = word_start;
            break;
        case value_copy:
            if (is_space(c)) {
                state = word_start;
                break;
            }
            if (length < int64_t(size) - 1)
                *o++ = static_cast<char>(c);
            length++;
            break;
        }
    }
    // A negative size is no room at all, like 0.
    if (size > 0)
        *o = 0;
    return length;
}

int32_t find_boot_option_value(const char *option, char *buffer, int32_t size)
{
    return find_option_value(boot_params_cmd_line(boot_params_ptr()), option, buffer, size);
}

} // namespace boot
