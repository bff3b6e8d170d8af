// Text on the firmware console (UTF-16, through ConOut's OutputString).
#pragma once

#include <stdint.h>

// One NUL-terminated UTF-16 string.
void efi_print_utf16(uint64_t system_table, const char16_t *text);
// The stub's 7-bit messages; each "\n" goes out as carriage return, line feed.
void efi_print_ascii(uint64_t system_table, const char *text);
