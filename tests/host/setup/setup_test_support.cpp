/*
 * Zeroes the boot record and serial port on a fresh PC, which also drops any command line pointer
 * set earlier.
 */
#include "setup_test_support.h"

#include <cstring>

#include <fake_pc.h>
#include <setup/setup.h>

namespace setup_test {

void reset_setup()
{
    fake::reset_pc();
    std::memset(&boot_params, 0, sizeof boot_params);
    early_serial_port = 0;
}

void set_command_line(const char *text)
{
    fake::put_string(cmd_line_address, text);
    boot_params.hdr.cmd_line_ptr = cmd_line_address;
}

} // namespace setup_test
