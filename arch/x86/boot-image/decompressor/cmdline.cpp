#include "cmdline.h"

#include <asm/cmdline_scan.h>
#include <asm/hw.h>

#include "globals.h"

namespace boot {

namespace {

// The search reads at most this window, counted from the address rounded
// down to 16, so an unterminated command line is never read past 64 KiB.
constexpr uint64_t cmd_line_window = 0x10000;

} // namespace

uint64_t parse_number(const char *text, const char **end, uint32_t base)
{
    return cmdline::parse_number(text, end, base);
}

int32_t find_option_value(uint64_t cmd_line, const char *option, char *buffer, int32_t size)
{
    if (cmd_line == 0)
        return -1;
    const uint8_t *text = hw::phys(cmd_line);
    uint32_t limit = static_cast<uint32_t>(cmd_line_window - cmd_line % 16);
    return cmdline::find_option_value([text](uint32_t i) { return text[i]; }, limit, option, buffer, size);
}

int32_t find_boot_option_value(const char *option, char *buffer, int32_t size)
{
    return find_option_value(boot_params_cmd_line(boot_params_ptr()), option, buffer, size);
}

} // namespace boot
