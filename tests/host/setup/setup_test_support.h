// The setup's own state as setup_entry leaves it (zero-initialised data
// cleared, heap empty at setup end), on a fresh fake PC.
#pragma once

#include <stdint.h>

namespace setup_test {

// Linear address where the tests put a command line (below 1 MiB).
constexpr uint32_t cmd_line_address = 0x20000;

void reset_setup();
// Puts `text` at cmd_line_address and points boot_params.hdr.cmd_line_ptr at it.
void set_command_line(const char *text);

} // namespace setup_test
