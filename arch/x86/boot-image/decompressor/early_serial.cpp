#include "early_serial.h"

#include <asm/early_serial_options.h>
#include <asm/early_serial_rules.h>
#include <asm/early_serial_uart.h>

#include "cmdline.h"
#include "globals.h"

namespace boot {

void early_console_setup()
{
    early_serial::console_from_options(find_boot_option_value, serial_port_init,
                                       [] { return early_serial_port() != 0; });
}

void serial_port_init(uint32_t port, uint32_t baud)
{
    // A base whose registers would wrap past port 0xFFFF names no UART.
    if (!early_serial::port_usable(port))
        return;
    early_serial::program_uart(static_cast<uint16_t>(port), baud);
    early_serial_port() = port;
}

} // namespace boot
