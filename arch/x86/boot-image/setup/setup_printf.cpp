/*
 * A small printf. setup_vsprintf walks the format, collects flags, width, precision and qualifier
 * in that fixed order, and passes numbers to format_number, which writes at the given position and
 * returns the next one. No function takes a buffer size, so the caller must provide room for the
 * whole text and its ending zero.
 */
#include "setup_printf.h"

#include "setup_console.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at *p, which moves past them.
int read_decimal(const char **p)
{
    int value = 0;
    while (is_digit(**p))
        value = value * 10 + (*(*p)++ - '0');
    return value;
}

} // namespace

uint32_t setup_strnlen(const char *text, uint32_t maximum)
{
    uint32_t n = 0;
    // The bound is tested first, so a string without an ending zero can be printed under a
    // precision.
    while (n < maximum && text[n])
        n++;
    return n;
}

// Writes blanks, sign, prefix, zeros, digits and trailing blanks, in that order, without an ending
// zero. Value 0x2A in base 16 with width 8 and the special, small and zero-pad flags gives
// 0x00002a: the prefix takes two places, the digits two, and four zeros fill the rest.
char *format_number(char *out, uint32_t value, int base, int width, int precision, uint32_t flags)
{
    static const char digit_table[] = "0123456789ABCDEF";
    if (flags & FORMAT_LEFT)
        flags &= ~FORMAT_ZEROPAD;
    if (base < 2 || base > 16)
        return out;
    // ORed into each digit: 'A' (0x41) becomes 'a' (0x61), while '0' to '9' already have this bit
    // and stay as they are.
    char small = (flags & FORMAT_SMALL) ? 0x20 : 0;
    char pad = (flags & FORMAT_ZEROPAD) ? '0' : ' ';

    char sign = 0;
    if ((flags & FORMAT_SIGNED) && int32_t(value) < 0) {
        sign = '-';
        // Unsigned negation also holds for the lowest value: 0x80000000 stays itself and prints as
        // 2147483648 after the sign.
        value = 0u - value;
    } else if (flags & FORMAT_PLUS) {
        sign = '+';
    } else if (flags & FORMAT_SPACE) {
        sign = ' ';
    }
    if (sign)
        width--;
    if (flags & FORMAT_SPECIAL) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width--;
    }

    char digits[66];
    int count = 0;
    // The loop below yields no digit for zero.
    if (value == 0)
        digits[count++] = '0';
    while (value != 0) {
        digits[count++] = static_cast<char>(digit_table[value % uint32_t(base)] | small);
        value /= uint32_t(base);
    }
    // From here precision is the number of digits to print, and width what remains for padding.
    if (precision < count)
        precision = count;
    width -= precision;

    // The three padding loops share width. The first one that runs leaves it negative, so the
    // later ones add nothing.
    if (!(flags & (FORMAT_ZEROPAD | FORMAT_LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & FORMAT_SPECIAL) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = static_cast<char>('X' | small);
        }
    }
    if (!(flags & FORMAT_LEFT))
        while (width-- > 0)
            *out++ = pad;
    // Two digits under precision 4 get two zeros here.
    while (count < precision--)
        *out++ = '0';
    // The digits were stored lowest first, so they go out backwards.
    while (count-- > 0)
        *out++ = digits[count];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

int setup_vsprintf(char *buffer, const char *format, va_list args)
{
    char *out = buffer;
    const char *p = format;
    for (; *p; p++) {
        if (*p != '%') {
            *out++ = *p;
            continue;
        }

        uint32_t flags = 0;
        for (;;) {
            // The first step skips the '%', later ones a flag each; p ends on the first character
            // that is no flag.
            char c = *++p;
            if (c == '-')
                flags |= FORMAT_LEFT;
            else if (c == '+')
                flags |= FORMAT_PLUS;
            else if (c == ' ')
                flags |= FORMAT_SPACE;
            else if (c == '#')
                flags |= FORMAT_SPECIAL;
            else if (c == '0')
                flags |= FORMAT_ZEROPAD;
            else
                break;
        }

        int width = -1;
        if (is_digit(*p)) {
            width = read_decimal(&p);
        } else if (*p == '*') {
            p++;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= FORMAT_LEFT;
            }
        }

        int precision = -1;
        if (*p == '.') {
            p++;
            if (is_digit(*p)) {
                precision = read_decimal(&p);
            } else if (*p == '*') {
                p++;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }

        char qualifier = 0;
        // Only 'h' has an effect below; 'l' and 'L' are just skipped.
        if (*p == 'h' || *p == 'l' || *p == 'L')
            qualifier = *p++;

        int base = 10;
        switch (*p) {
        case 'c':
            // The decrement comes first because the character takes one place: width 3 gives two
            // blanks.
            if (!(flags & FORMAT_LEFT))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = static_cast<char>(va_arg(args, int));
            while (--width > 0)
                *out++ = ' ';
            continue;
        case 's': {
            const char *s = va_arg(args, const char *);
            // Without a precision, -1 converts to 0xFFFFFFFF, which is no limit in practice.
            int length = static_cast<int>(setup_strnlen(s, static_cast<uint32_t>(precision)));
            if (!(flags & FORMAT_LEFT))
                while (length < width--)
                    *out++ = ' ';
            for (int i = 0; i < length; i++)
                *out++ = *s++;
            while (length < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= FORMAT_ZEROPAD;
            }
            out = format_number(out, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void *))),
                                16, width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int *) = static_cast<int>(out - buffer);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FORMAT_SMALL;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FORMAT_SIGNED;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            // At the end of the format, p steps back so that the loop's increment lands on the
            // ending zero again, not past it.
            if (*p)
                *out++ = *p;
            else
                p--;   // the format ends here
            continue;
        }

        uint32_t value = va_arg(args, uint32_t);
        // Arguments narrower than int arrive widened, so the value is cut back here: 0xFFFF prints
        // as -1 with %hd and as 65535 with %hu.
        if (qualifier == 'h')
            value = (flags & FORMAT_SIGNED) ? uint32_t(int32_t(int16_t(value))) : uint32_t(uint16_t(value));
        out = format_number(out, value, base, width, precision, flags);
    }
    *out = 0;
    return static_cast<int>(out - buffer);
}

int setup_sprintf(char *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = setup_vsprintf(buffer, format, args);
    va_end(args);
    return count;
}

// In the zero-initialised data, not on the stack: the setup's stack is 512
// bytes, directly above the heap (or the data, for a loader without heap
// support), and a 1 KiB buffer there would overwrite what lies below.
// Nothing prints from an interrupt handler, so one buffer serves every call.
namespace {
char printf_buffer[1024];
}

// Returns the formatted length, in which a newline counts once although it goes out as two
// characters.
int setup_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int count = setup_vsprintf(printf_buffer, format, args);
    va_end(args);
    setup_puts(printf_buffer);
    return count;
}
