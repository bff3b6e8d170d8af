#include "string_routines.h"

namespace boot {

// An 8-byte word at any alignment, allowed to alias any object.
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_word;

void *memcpy(void *destination, const void *source, uint64_t count)
{
    uint8_t *d = static_cast<uint8_t *>(destination);
    const uint8_t *s = static_cast<const uint8_t *>(source);
    unaligned_word *dw = reinterpret_cast<unaligned_word *>(d);
    const unaligned_word *sw = reinterpret_cast<const unaligned_word *>(s);
    uint64_t words = count / 8;
    // Upward, four words at a time, all four read before any is written:
    // a destination below an overlapping source then only overwrites words
    // already read. Reading ahead of the writes also keeps a source and a
    // destination a multiple of 4 KiB apart, as segments are, from stalling
    // each load behind the previous store.
    for (; words >= 4; words -= 4) {
        uint64_t w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3];
        dw[0] = w0;
        dw[1] = w1;
        dw[2] = w2;
        dw[3] = w3;
        dw += 4;
        sw += 4;
    }
    for (; words != 0; words--)
        *dw++ = *sw++;
    d = reinterpret_cast<uint8_t *>(dw);
    s = reinterpret_cast<const uint8_t *>(sw);
    for (uint64_t tail = count % 8; tail != 0; tail--)
        *d++ = *s++;
    return destination;
}

void *memset(void *destination, int value, uint64_t count)
{
    uint8_t *d = static_cast<uint8_t *>(destination);
    for (uint64_t i = 0; i < count; i++)
        d[i] = static_cast<uint8_t>(value);
    return destination;
}

int memcmp(const void *a, const void *b, uint64_t count)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (uint64_t i = 0; i < count; i++)
        if (x[i] != y[i])
            return 1;
    return 0;
}

int strncmp(const char *a, const char *b, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++) {
        uint8_t x = static_cast<uint8_t>(a[i]);
        uint8_t y = static_cast<uint8_t>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

uint64_t strlen(const char *s)
{
    uint64_t n = 0;
    while (s[n] != 0)
        n++;
    return n;
}

const char *strstr(const char *text, const char *pattern)
{
    uint64_t pattern_length = strlen(pattern);
    if (pattern_length == 0)
        return text;
    uint64_t text_length = strlen(text);
    for (uint64_t start = 0; text_length - start >= pattern_length; start++)
        if (memcmp(text + start, pattern, pattern_length) == 0)
            return text + start;
    return nullptr;
}

} // namespace boot
