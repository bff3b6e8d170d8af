// Number parsing and the name=value search of a kernel command line.
#pragma once

#include <stdint.h>

namespace boot {

// Unsigned value of the digits at `text` in `base` (0: chosen from a "0x" or
// "0" prefix). `end`, when not null, receives the first character not used.
uint64_t parse_number(const char *text, const char **end, uint32_t base);

// Copies the value of the last `option`=value word of the command line at
// physical address `cmd_line` into `buffer` (cut to size - 1 characters and
// NUL-terminated) and returns its full length, or -1 when there is none.
int32_t find_option_value(uint64_t cmd_line, const char *option, char *buffer, int32_t size);

// find_option_value on the boot command line of boot_params_ptr.
int32_t find_boot_option_value(const char *option, char *buffer, int32_t size);

} // namespace boot
