// The setup's printf engine against a plain model of its conversions: flags,
// width and precision (digits or "*"), the qualifiers h, l and L, the
// conversions c s p n % o x X d i u, anything else echoed with its "%". The
// output buffer is exactly as long as the model's text and its NUL, so a
// byte written past it is a sanitizer report.
//
// Input: 16 argument slots of 4 bytes, then the format, then NUL-separated
// strings that the "%s" conversions take in turn.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "setup/setup_printf.h"

namespace {

constexpr size_t slot_count = 16;
// Longer texts are not formatted: the engine would take as long as its
// width says, and its int arithmetic is only meant for sane widths.
constexpr int64_t longest_text = 1 << 16;

enum flag_bits : uint32_t { left = 1, plus = 2, space = 4, special = 8, zeropad = 16 };

// What each slot holds for the call: a 32-bit value, a string or an int to
// store a count in.
struct slot {
    enum { value, string, count } kind = value;
    uint32_t number = 0;
    size_t index = 0;   // string or count it stands for
};

struct model_run {
    std::string text;
    std::vector<slot> slots;
    std::vector<int> counts;   // the values "%n" stores, in order
    bool too_long = false;
};

struct model_input {
    const uint32_t *values;
    const std::vector<std::string> *strings;
};

// The next slot for a conversion, or false when the slots are used up.
bool take(model_run *run, const model_input &in, slot *s)
{
    if (run->slots.size() == slot_count)
        return false;
    s->number = in.values[run->slots.size()];
    return true;
}

void pad(std::string *text, int64_t n, char c)
{
    if (n > 0)
        text->append(static_cast<size_t>(n), c);
}

std::string model_number(uint32_t value, uint32_t base, int64_t width, int64_t precision,
                         uint32_t flags, bool is_signed, bool small)
{
    if (flags & left)
        flags &= ~zeropad;
    std::string sign;
    if (is_signed && int32_t(value) < 0) {
        sign = "-";
        value = 0u - value;
    } else if (flags & plus) {
        sign = "+";
    } else if (flags & space) {
        sign = " ";
    }
    std::string prefix;
    if (flags & special)
        prefix = base == 16 ? (small ? "0x" : "0X") : base == 8 ? "0" : "";
    std::string digits;
    do {
        digits.insert(digits.begin(),
                      "0123456789abcdef0123456789ABCDEF"[value % base + (small ? 0 : 16)]);
        value /= base;
    } while (value != 0);
    int64_t shown = std::max<int64_t>(precision, int64_t(digits.size()));
    int64_t room = width - int64_t(sign.size() + prefix.size()) - shown;

    std::string text;
    if (!(flags & (zeropad | left)))
        pad(&text, room, ' ');
    text += sign + prefix;
    if ((flags & zeropad) && !(flags & left))
        pad(&text, room, '0');
    pad(&text, shown - int64_t(digits.size()), '0');
    text += digits;
    if (flags & left)
        pad(&text, room, ' ');
    return text;
}

int64_t model_decimal(const char **p)
{
    int64_t value = 0;
    while (**p >= '0' && **p <= '9') {
        value = std::min<int64_t>(value * 10 + (**p - '0'), int64_t(1) << 40);
        (*p)++;
    }
    return value;
}

// A width or precision at *p: its digits, or "*" and the next slot as a
// signed value; `value` stays as it was when there is neither. False when
// the slots are used up.
bool model_field(const char **p, model_run *run, const model_input &in, int64_t *value)
{
    if (**p >= '0' && **p <= '9') {
        *value = model_decimal(p);
        return true;
    }
    if (**p != '*')
        return true;
    (*p)++;
    slot s;
    if (!take(run, in, &s))
        return false;
    run->slots.push_back(s);
    *value = int32_t(s.number);
    return true;
}

// False when the format wants more slots than there are.
bool model_format(const char *format, const model_input &in, model_run *run)
{
    size_t next_string = 0;
    std::string &out = run->text;
    for (const char *p = format; *p; p++) {
        if (int64_t(out.size()) > longest_text) {
            run->too_long = true;
            return true;
        }
        if (*p != '%') {
            out += *p;
            continue;
        }
        uint32_t flags = 0;
        for (;; p++) {
            char c = p[1];
            uint32_t f = c == '-' ? left : c == '+' ? plus : c == ' ' ? space : c == '#' ? special
                       : c == '0' ? zeropad : 0;
            if (f == 0)
                break;
            flags |= f;
        }
        p++;
        int64_t width = -1;
        bool star = *p == '*';
        if (!model_field(&p, run, in, &width))
            return false;
        if (star && width < 0) {
            width = -width;
            flags |= left;
        }
        int64_t precision = -1;
        if (*p == '.') {
            p++;
            precision = 0;
            if (!model_field(&p, run, in, &precision))
                return false;
            precision = std::max<int64_t>(precision, 0);
        }
        if (width > longest_text || precision > longest_text) {
            run->too_long = true;
            return true;
        }
        char qualifier = 0;
        if (*p == 'h' || *p == 'l' || *p == 'L')
            qualifier = *p++;

        char conversion = *p;
        if (conversion == '%') {
            out += '%';
            continue;
        }
        if (strchr("cspnoxXdiu", conversion) == nullptr || conversion == 0) {
            out += '%';
            if (conversion == 0)
                break;
            out += conversion;
            continue;
        }
        slot s;
        if (!take(run, in, &s))
            return false;
        uint32_t value = s.number;
        switch (conversion) {
        case 'c':
            if (!(flags & left))
                pad(&out, width - 1, ' ');
            out += static_cast<char>(value);
            if (flags & left)
                pad(&out, width - 1, ' ');
            break;
        case 's': {
            s.kind = slot::string;
            s.index = in.strings->empty() ? 0 : next_string++ % in.strings->size();
            std::string text = in.strings->empty() ? "" : (*in.strings)[s.index];
            if (precision >= 0 && text.size() > size_t(precision))
                text.resize(size_t(precision));
            if (!(flags & left))
                pad(&out, width - int64_t(text.size()), ' ');
            out += text;
            if (flags & left)
                pad(&out, width - int64_t(text.size()), ' ');
            break;
        }
        case 'n':
            s.kind = slot::count;
            s.index = run->counts.size();
            run->counts.push_back(static_cast<int>(out.size()));
            break;
        case 'p':
            if (width == -1) {
                width = 8;
                flags |= zeropad;
            }
            out += model_number(value, 16, width, precision, flags, false, false);
            break;
        default: {
            bool is_signed = conversion == 'd' || conversion == 'i';
            if (qualifier == 'h')
                value = is_signed ? uint32_t(int32_t(int16_t(value))) : uint32_t(uint16_t(value));
            uint32_t base = conversion == 'o'                        ? 8
                            : conversion == 'x' || conversion == 'X' ? 16
                                                                     : 10;
            out += model_number(value, base, width, precision, flags, is_signed, conversion == 'x');
            break;
        }
        }
        run->slots.push_back(s);
    }
    run->too_long = run->too_long || int64_t(out.size()) > longest_text;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < slot_count * 4)
        return 0;
    uint32_t values[slot_count];
    memcpy(values, data, sizeof values);
    std::string rest(reinterpret_cast<const char *>(data + sizeof values), size - sizeof values);
    std::string format = rest.c_str();
    std::vector<std::string> strings;
    for (size_t at = format.size() + 1; at < rest.size(); at += strings.back().size() + 1)
        strings.push_back(rest.c_str() + at);

    model_input in{values, &strings};
    model_run run;
    if (!model_format(format.c_str(), in, &run) || run.too_long)
        return 0;

    // Each string and the format in an allocation of its own, exactly as
    // long, so that reading past one is a report too.
    std::vector<char *> owned;
    auto copy = [&owned](const std::string &s) {
        char *p = static_cast<char *>(malloc(s.size() + 1));
        memcpy(p, s.c_str(), s.size() + 1);
        owned.push_back(p);
        return p;
    };
    std::vector<int> counts(run.counts.size() + 1, -1);
    // Every slot is passed as a 64-bit word: the engine's va_arg of an int
    // reads its low half, of a pointer the whole word (System V x86-64).
    uint64_t words[slot_count] = {};
    for (size_t i = 0; i < run.slots.size(); i++) {
        const slot &s = run.slots[i];
        if (s.kind == slot::string)
            words[i] = reinterpret_cast<uintptr_t>(copy(strings.empty() ? "" : strings[s.index]));
        else if (s.kind == slot::count)
            words[i] = reinterpret_cast<uintptr_t>(&counts[s.index]);
        else
            words[i] = s.number;
    }
    char *fmt = copy(format);
    char *buffer = static_cast<char *>(malloc(run.text.size() + 1));
    int got = setup_sprintf(buffer, fmt, words[0], words[1], words[2], words[3], words[4],
                            words[5], words[6], words[7], words[8], words[9], words[10],
                            words[11], words[12], words[13], words[14], words[15]);
    fuzz::require(got == int(run.text.size()), "setup_sprintf's count disagrees with the model");
    fuzz::require(memcmp(buffer, run.text.c_str(), run.text.size() + 1) == 0,
                  "setup_sprintf's text disagrees with the model");
    for (size_t i = 0; i < run.counts.size(); i++)
        fuzz::require(counts[i] == run.counts[i], "%n stored a count other than the model's");
    free(buffer);
    for (char *p : owned)
        free(p);
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    auto input = [](std::vector<uint32_t> values, const std::string &format,
                    std::vector<std::string> strings) {
        values.resize(slot_count);
        bytes b(slot_count * 4);
        memcpy(b.data(), values.data(), b.size());
        b.insert(b.end(), format.begin(), format.end());
        for (const std::string &s : strings) {
            b.push_back(0);
            b.insert(b.end(), s.begin(), s.end());
        }
        return b;
    };
    return {
        input({uint32_t(-42), uint32_t(-42), 5, 5}, "%05d|%-5d|%+d|% d", {}),
        input({0, 0, 0x1234, 0xFFFF, 0x12345}, "%#x %#o %p %hd %hu", {}),
        input({0, 3, 0}, "%5.3s %-*s|%.*s", {"abcdefg", "ab", "xyz"}),
        input({uint32_t(-6), 7, 0}, "%*d|%n%q%", {}),
        input({'a', 0x301, 640, 0, 0}, "%c %03X %4dx%-7s %-6s", {"480", "VESA"}),
        input({0xDEADBEEF, 7, 0xFF}, "%lx %Lu %#10.5o %-#8X|%u", {}),
    };
}

} // namespace fuzz
