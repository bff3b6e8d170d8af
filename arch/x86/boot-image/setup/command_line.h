// The setup's reading of the kernel command line (a NUL-terminated string
// at a linear address below 1 MiB, read through FS) and its small helpers.
#pragma once

#include <stdint.h>

// Copies the value of the last `name`=value word into `buffer` (cut to
// size - 1 characters, NUL-terminated when size > 0) and returns its full
// length; -1 when there is none or the address is 0.
int32_t find_option_value(uint32_t cmd_line, const char *name, char *buffer, int32_t size);
// 1-based position of the first word equal to `name`; 0 when there is none;
// -1 when the address is 0.
int32_t find_option_flag(uint32_t cmd_line, const char *name);
// Unsigned value of the digits at `text` in `base` (0: chosen from a "0x"
// or "0" prefix); `end`, when not null, receives the first character not used.
uint64_t parse_number(const char *text, const char **end, uint32_t base);
// -1, 0 or 1 as the first n characters compare (unsigned).
int setup_strncmp(const char *a, const char *b, uint32_t n);

// Only a command line below 1 MiB can be addressed from real mode.
constexpr uint32_t cmd_line_reach = 0x100000;
