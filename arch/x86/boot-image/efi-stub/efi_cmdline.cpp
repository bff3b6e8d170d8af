// Load options to command line, and the option "efi=".
#include "efi-stub/efi_cmdline.h"

#include "decompressor/string_routines.h"
#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_services.h"

extern "C" {
// Turns the UTF-16 load options of the started image into a NUL-terminated UTF-8 command line, and
// reads the stub's own option from a command line. The conversion goes over the same units twice:
// the first pass sizes the allocation and the second fills it, so both have to stop at the same
// unit. The option scan leaves its result in efi_file_read_chunk, the cap on a single file read,
// so it affects only reads made after the scan.
uint64_t efi_file_read_chunk __attribute__((section(".data.efi_file_read_chunk"))) = 0x100000;
}

namespace {

bool ends_line(uint16_t unit) { return unit == 0 || unit == '\n'; }
bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

uint16_t unit_at(uint64_t options, uint64_t i)
{
    const uint8_t *p = hw::phys(options + 2 * i);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint8_t *put_utf8(uint8_t *out, uint32_t c)
{
    if (c < 0x80) {
        *out++ = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<uint8_t>(0xC0 | (c >> 6));
        *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<uint8_t>(0xE0 | (c >> 12));
        *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<uint8_t>(0xF0 | (c >> 18));
        *out++ = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

uint64_t efi_load_options_to_cmdline(uint64_t system_table, uint64_t loaded_image, int32_t *length)
{
    // The firmware gives the size in bytes; halving it drops an odd last byte.
    uint64_t units = efi_load32(loaded_image + efi_loaded_image_members::LoadOptionsSize.x64) / 2;
    uint64_t options = efi_load64(loaded_image + efi_loaded_image_members::LoadOptions.x64);

    // Counting pass: 1, 2 or 3 bytes a unit (a surrogate pair counts 6).
    uint64_t counted = 0;
    uint64_t bytes = 0;
    if (options != 0) {
        while (counted < units) {
            uint16_t u = unit_at(options, counted);
            if (ends_line(u))
                break;
            // The count may exceed what is written but must not fall below it: a lone surrogate
            // counts 3 and U+FFFD also encodes to 3, while a pair counted as 6 is written as 4.
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
            counted++;
        }
    }

    uint64_t line;
    if (efi_is_error(efi_alloc_lowmem(system_table, bytes + 1, 0, &line)))
        return 0;

    uint8_t *out = hw::phys(line);
    for (uint64_t i = 0; i < counted; i++) {
        uint32_t c = unit_at(options, i);
        if (is_high_surrogate(c) && i + 1 < counted && is_low_surrogate(unit_at(options, i + 1))) {
            // Units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which put_utf8
            // writes as F0 9F 98 80.
            c = 0x10000 + ((c & 0x3FF) << 10) + (unit_at(options, i + 1) & 0x3FF);
            i++;
        }
        if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD; // a surrogate without its partner
        out = put_utf8(out, c);
    }
    *out = 0;
    *length = static_cast<int32_t>(bytes + 1);
    return line;
}

uint64_t efi_scan_options(const char *cmdline)
{
    const char *p = boot::strstr(cmdline, "efi=");
    if (!p)
        return EFI_SUCCESS;
    p += 4;
    while (*p) {
        if (boot::strncmp(p, "nochunk", 7) == 0) {
            // With all ones, the minimum taken in efi_load_cmdline_files is the bytes remaining,
            // so a file is asked for in one Read.
            efi_file_read_chunk = ~0ull;
            p += 7;
        }
        while (*p && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return EFI_SUCCESS;
}
