// A small printf for the setup's longer messages. Every argument is one
// 32-bit slot; no 64-bit or floating-point conversions.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Format flags.
enum : uint32_t {
    FORMAT_LEFT = 0x01,     // "-"
    FORMAT_PLUS = 0x02,     // "+"
    FORMAT_SPACE = 0x04,    // " "
    FORMAT_SPECIAL = 0x08,  // "#": 0 or 0x prefix
    FORMAT_ZEROPAD = 0x10,  // "0"
    FORMAT_SIGNED = 0x20,
    FORMAT_SMALL = 0x40,    // small hexadecimal letters
};

int setup_vsprintf(char *buffer, const char *format, va_list args);
// Formats into a 1024-byte buffer and writes it with setup_puts.
int setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The caller's buffer holds the text and its NUL.
int setup_sprintf(char *buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// `value` in `base` (2-16) with width, precision and flags; returns the
// position after the last character written.
char *format_number(char *out, uint32_t value, int base, int width, int precision, uint32_t flags);
// Characters before the NUL, at most `maximum` (-1: no limit).
uint32_t setup_strnlen(const char *text, uint32_t maximum);
