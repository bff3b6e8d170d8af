#include "command_line.h"

#include "realmode_hw.h"

namespace {

// Every control character and the space separate words; bytes of 0x80 and
// above are word characters.
bool is_space(uint8_t c) { return c >= 0x01 && c <= 0x20; }

// Worth of a hexadecimal digit, or 16 for any other character.
uint32_t digit_worth(char c)
{
    if (c >= '0' && c <= '9')
        return uint32_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint32_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint32_t(c - 'A' + 10);
    return 16;
}

bool is_x(char c) { return c == 'x' || c == 'X'; }

// Points FS at the command line and returns the offset of its first byte.
uint16_t address_command_line(uint32_t cmd_line)
{
    hw::set_fs(static_cast<uint16_t>(cmd_line >> 4));
    return static_cast<uint16_t>(cmd_line & 0xF);
}

} // namespace

int32_t find_option_value(uint32_t cmd_line, const char *name, char *buffer, int32_t size)
{
    if (cmd_line == 0)
        return -1;
    // The offset runs up to 0xFFFF and no further (at most 65536 - start).
    uint32_t offset = address_command_line(cmd_line);

    enum { word_start, word_compare, word_skip, value_copy } state = word_start;
    const char *p = name;
    int32_t length = -1;
    char *o = buffer;
    for (; offset <= 0xFFFF; offset++) {
        uint8_t c = hw::rdfs8(static_cast<uint16_t>(offset));
        if (c == 0)
            break;
        switch (state) {
        case word_start:
            if (is_space(c))
                break;
            p = name;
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
            if (int64_t(length) < int64_t(size) - 1)
                *o++ = static_cast<char>(c);
            length++;
            break;
        }
    }
    // A negative size is no room at all, like 0: nothing is written.
    if (size > 0)
        *o = 0;
    return length;
}

int32_t find_option_flag(uint32_t cmd_line, const char *name)
{
    if (cmd_line == 0)
        return -1;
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
            [[fallthrough]];
        case word_compare:
            if (*p == 0) {
                if (c == 0 || is_space(c))
                    return word;
                state = word_skip;
            } else if (c == 0) {
                return 0;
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

int setup_strncmp(const char *a, const char *b, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        uint8_t ca = static_cast<uint8_t>(a[i]);
        uint8_t cb = static_cast<uint8_t>(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}
