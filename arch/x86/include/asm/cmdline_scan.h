// The kernel command line's grammar as the boot image reads it, shared by
// the decompressor and the real-mode setup: words separated by control
// characters and spaces, name=value options, numbers with a base prefix.
// Each stage brings its own way of reading the bytes (a physical pointer, or
// FS-relative offsets in real mode).
#pragma once

#include <stdint.h>

namespace cmdline {

// Every control character and the space separate words; bytes of 0x80 and
// above are ordinary word characters.
inline bool is_space(uint8_t c)
{
    return c >= 0x01 && c <= 0x20;
}

// Worth of a hexadecimal digit, or 16 for any other character.
inline uint32_t digit_worth(char c)
{
    if (c >= '0' && c <= '9')
        return uint32_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint32_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint32_t(c - 'A' + 10);
    return 16;
}

// Unsigned value of the digits at `text` in `base` (0: chosen from a "0x"
// or "0" prefix), wrapping in 64 bits. `end`, when not null, receives the
// first character not used.
inline uint64_t parse_number(const char *text, const char **end, uint32_t base)
{
    auto is_x = [](char c) { return c == 'x' || c == 'X'; };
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

// The name=value search over at most `limit` bytes, `read(i)` giving byte i:
// copies the value of the last occurrence into `buffer` (cut to size - 1
// characters, NUL-terminated when size > 0) and returns its full length, or
// -1 when there is none. A name counts only at a word's start and only with
// "=" right after it; a value ends at the first separator.
template <typename Read>
int32_t find_option_value(Read read, uint32_t limit, const char *name, char *buffer, int32_t size)
{
    enum { word_start, word_compare, word_skip, value_copy } state = word_start;
    const char *p = name;
    int32_t length = -1;
    char *o = buffer;
    for (uint32_t i = 0; i < limit; i++) {
        uint8_t c = read(i);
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

} // namespace cmdline
