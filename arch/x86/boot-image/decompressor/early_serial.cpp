#include "early_serial.h"

#include <asm/early_serial_options.h>
#include <asm/early_serial_rules.h>
#include <asm/early_serial_uart.h>

#include "cmdline.h"
#include "globals.h"

namespace boot {

namespace {

using early_serial::port_usable;

void setup_from_earlyprintk()
{
    char value[32];
    if (find_boot_option_value("earlyprintk", value, sizeof(value)) <= 0)
        return;
    early_serial::uart_choice uart = early_serial::earlyprintk_choice(value);
    if (port_usable(uart.port))
        serial_port_init(static_cast<uint32_t>(uart.port), uart.baud);
}

void setup_from_console()
{
    char value[64];
    if (find_boot_option_value("console", value, sizeof(value)) <= 0)
        return;
    early_serial::uart_choice uart = early_serial::console_choice(value);
    // Port 0, or one whose registers are not all I/O ports: no port is touched.
    if (!port_usable(uart.port))
        return;
    uint32_t baud = uart.read_baud ? early_serial::read_baud(static_cast<uint16_t>(uart.port)) : uart.baud;
    // A divisor latch holding 0 falls back to the default rate rather than
    // reaching the division.
    if (baud == 0)
        baud = early_serial::default_baud;
    serial_port_init(static_cast<uint32_t>(uart.port), baud);
}

} // namespace

void early_console_setup()
{
    setup_from_earlyprintk();
    if (early_serial_port() == 0)
        setup_from_console();
}

void serial_port_init(uint32_t port, uint32_t baud)
{
    // A base whose registers would wrap past port 0xFFFF names no UART.
    if (!port_usable(port))
        return;
    early_serial::program_uart(static_cast<uint16_t>(port), baud);
    early_serial_port() = port;
}

} // namespace boot
