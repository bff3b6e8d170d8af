// The EFI stub's load options (UTF-16) to the kernel command line (UTF-8)
// against a plain model: the line ends at a 0 or line-feed unit or at the
// options' end; a surrogate pair is one character, a lone surrogate U+FFFD;
// the allocation holds 1, 2 or 3 bytes a unit and the NUL, and the text and
// its NUL lie inside it. The options are an allocation of their own, exactly
// LoadOptionsSize long; the line's pages are filled beforehand, so a byte
// written past its NUL shows.
//
// Input: a flags byte (bit 0: no free memory; bit 1: no options), then the
// options' bytes (LoadOptionsSize is their number).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "efi-stub/efi_cmdline.h"
#include "fuzz_firmware.h"
#include "fuzz_support.h"

namespace {

constexpr uint8_t fill = 0xA5;

void put_utf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        *out += char(c);
    } else if (c < 0x800) {
        *out += char(0xC0 | c >> 6);
        *out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += char(0xE0 | c >> 12);
        *out += char(0x80 | (c >> 6 & 0x3F));
        *out += char(0x80 | (c & 0x3F));
    } else {
        *out += char(0xF0 | c >> 18);
        *out += char(0x80 | (c >> 12 & 0x3F));
        *out += char(0x80 | (c >> 6 & 0x3F));
        *out += char(0x80 | (c & 0x3F));
    }
}

// The line and the bytes the stub allocates for it.
std::string model_line(const std::u16string &units, uint64_t *allocated)
{
    size_t end = 0;
    while (end < units.size() && units[end] != 0 && units[end] != u'\n')
        end++;
    *allocated = 1;
    for (size_t i = 0; i < end; i++)
        *allocated += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
    std::string line;
    for (size_t i = 0; i < end; i++) {
        uint32_t c = units[i];
        bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < end && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        put_utf8(&line, c);
    }
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t flags = data[0];
    bool no_memory = flags & 1, no_options = flags & 2;
    // LoadOptionsSize is the bytes given, odd ones too.
    size_t option_bytes = size - 1;

    fuzz::firmware_reset();
    // Room for 3 bytes a unit and the NUL, and a page more.
    uint64_t pages = (3 * option_bytes / 2 + 1) / EFI_PAGE_SIZE + 2;
    uint8_t *region = no_memory ? nullptr : fuzz::firmware_free_region(pages, fill);
    uint8_t *options = static_cast<uint8_t *>(malloc(option_bytes));
    memcpy(options, data + 1, option_bytes);
    uint64_t image = fuzz::firmware_loaded_image(
        no_options ? 0 : reinterpret_cast<uintptr_t>(options), uint32_t(option_bytes));

    std::u16string units;
    for (size_t i = 0; !no_options && i + 1 < option_bytes; i += 2)
        units += char16_t(options[i] | options[i + 1] << 8);
    uint64_t allocated;
    std::string expected = model_line(units, &allocated);

    int32_t length = -7;
    uint64_t line =
        efi_load_options_to_cmdline(fuzz::current_firmware().system_table, image, &length);
    if (no_memory) {
        fuzz::require(line == 0 && length == -7, "a line without memory for it");
    } else {
        const uint8_t *text = reinterpret_cast<const uint8_t *>(line);
        fuzz::require(text >= region && text + allocated <= region + pages * EFI_PAGE_SIZE,
                      "the line lies outside the free memory");
        fuzz::require(uint64_t(length) == allocated, "the line's length disagrees with the model");
        fuzz::require(memcmp(text, expected.c_str(), expected.size() + 1) == 0,
                      "the line disagrees with the model");
        for (const uint8_t *p = text + expected.size() + 1; p < region + pages * EFI_PAGE_SIZE; p++)
            fuzz::require(*p == fill, "a byte written past the line's NUL");
    }
    free(options);
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    auto options = [](uint8_t flags, const std::u16string &text) {
        bytes b = {flags};
        for (char16_t u : text) {
            b.push_back(uint8_t(u));
            b.push_back(uint8_t(u >> 8));
        }
        return b;
    };
    return {
        options(0, u"root=/dev/sda1 initrd=\\initrd.img\nignored"),
        options(0, u"\u00e9\u20ac\xD83D\xDE00 \xDC00 \xD800"),
        bytes{0, 'q', 0, 'u', 0, 'i'},
        options(2, u"absent"),
        options(1, u"no memory"),
        options(0, u""),
    };
}

} // namespace fuzz
