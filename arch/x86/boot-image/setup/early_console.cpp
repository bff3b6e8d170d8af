#include "early_console.h"

#include <asm/early_serial_options.h>
#include <asm/early_serial_rules.h>
#include <asm/early_serial_uart.h>

#include "command_line.h"
#include "setup.h"

uint32_t early_serial_port;

void early_console_setup()
{
    // A command line at or above 1 MiB is out of reach: its options count as
    // absent.
    auto find = [](const char *name, char *buffer, int32_t size) {
        uint32_t cmd_line = boot_params.hdr.cmd_line_ptr;
        return cmd_line >= cmd_line_reach ? -1 : find_option_value(cmd_line, name, buffer, size);
    };
    early_serial::console_from_options(find, serial_port_init, [] { return early_serial_port != 0; });
}

void serial_port_init(uint32_t port, uint32_t baud)
{
    // A base whose registers would wrap past port 0xFFFF names no UART.
    if (!early_serial::port_usable(port))
        return;
    early_serial::program_uart(static_cast<uint16_t>(port), baud);
    early_serial_port = port;
}
