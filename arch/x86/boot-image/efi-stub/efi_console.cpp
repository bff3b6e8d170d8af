// Firmware console output.
#include "efi-stub/efi_console.h"

#include "efi-stub/efi_services.h"

void efi_print_utf16(uint64_t, const char16_t *text)
{
    uint64_t con_out = efi_services()->ConOut;
    uint64_t output_string = efi_read_member(con_out, efi_text_output_members::OutputString);
    efi_call(output_string, con_out, efi_word(text));
}

void efi_print_ascii(uint64_t system_table, const char *text)
{
    // One character per call, in a two-unit buffer: the character and 0.
    char16_t unit[2] = {0, 0};
    for (const char *p = text; *p; p++) {
        if (*p == '\n') {
            unit[0] = u'\r';
            efi_print_utf16(system_table, unit);
        }
        unit[0] = static_cast<char16_t>(static_cast<uint8_t>(*p));
        efi_print_utf16(system_table, unit);
    }
}
