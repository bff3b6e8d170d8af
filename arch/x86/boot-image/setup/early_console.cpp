#include "early_console.h"

#include <asm/early_serial_options.h>
#include <asm/early_serial_rules.h>

#include "command_line.h"
#include "realmode_hw.h"
#include "setup.h"

uint32_t early_serial_port;

namespace {

using early_serial::default_baud;
using early_serial::port_usable;

// 8250/16550 registers, from the I/O base.
constexpr uint16_t uart_data = 0;             // divisor low byte while latched
constexpr uint16_t uart_interrupt_enable = 1; // divisor high byte while latched
constexpr uint16_t uart_fifo_control = 2;
constexpr uint16_t uart_line_control = 3;
constexpr uint16_t uart_modem_control = 4;
constexpr uint8_t line_control_8n1 = 0x03;
constexpr uint8_t line_control_divisor_latch = 0x80;
constexpr uint8_t modem_control_dtr_rts = 0x03;

// The rate the UART at `port` is programmed for; 0 when its latch holds 0.
uint32_t read_baud(uint16_t port)
{
    uint8_t line_control = hw::inb(static_cast<uint16_t>(port + uart_line_control));
    hw::outb(static_cast<uint8_t>(line_control | line_control_divisor_latch),
             static_cast<uint16_t>(port + uart_line_control));
    uint8_t low = hw::inb(static_cast<uint16_t>(port + uart_data));
    uint8_t high = hw::inb(static_cast<uint16_t>(port + uart_interrupt_enable));
    hw::outb(line_control, static_cast<uint16_t>(port + uart_line_control));
    uint32_t divisor = uint32_t(high) * 256 + low;
    return divisor == 0 ? 0 : early_serial::uart_clock / divisor;
}

// The command line's option value, or false when it is out of reach, absent
// or empty.
bool option_value(const char *name, char *buffer, int32_t size)
{
    uint32_t cmd_line = boot_params.hdr.cmd_line_ptr;
    if (cmd_line >= cmd_line_reach)
        return false;
    return find_option_value(cmd_line, name, buffer, size) > 0;
}

void setup_from_earlyprintk()
{
    char value[32];
    if (!option_value("earlyprintk", value, sizeof(value)))
        return;
    early_serial::uart_choice uart = early_serial::earlyprintk_choice(value);
    if (port_usable(uart.port))
        serial_port_init(static_cast<uint32_t>(uart.port), uart.baud);
}

void setup_from_console()
{
    char value[64];
    if (!option_value("console", value, sizeof(value)))
        return;
    early_serial::uart_choice uart = early_serial::console_choice(value);
    // Port 0, or one whose registers are not all I/O ports: no port is touched.
    if (!port_usable(uart.port))
        return;
    uint32_t baud = uart.read_baud ? read_baud(static_cast<uint16_t>(uart.port)) : uart.baud;
    // A divisor latch holding 0 falls back to the default rate.
    if (baud == 0)
        baud = default_baud;
    serial_port_init(static_cast<uint32_t>(uart.port), baud);
}

} // namespace

void early_console_setup()
{
    setup_from_earlyprintk();
    if (early_serial_port == 0)
        setup_from_console();
}

void serial_port_init(uint32_t port, uint32_t baud)
{
    // A base whose registers would wrap past port 0xFFFF names no UART.
    if (!port_usable(port))
        return;
    uint16_t p = static_cast<uint16_t>(port);
    hw::outb(line_control_8n1, static_cast<uint16_t>(p + uart_line_control));
    hw::outb(0x00, static_cast<uint16_t>(p + uart_interrupt_enable));
    hw::outb(0x00, static_cast<uint16_t>(p + uart_fifo_control));
    hw::outb(modem_control_dtr_rts, static_cast<uint16_t>(p + uart_modem_control));

    // Within 1 to 0xFFFF whatever the rate; a baud of 0 gets the default.
    uint16_t divisor = early_serial::divisor_for(baud);

    uint8_t line_control = hw::inb(static_cast<uint16_t>(p + uart_line_control));
    hw::outb(static_cast<uint8_t>(line_control | line_control_divisor_latch),
             static_cast<uint16_t>(p + uart_line_control));
    hw::outb(static_cast<uint8_t>(divisor), static_cast<uint16_t>(p + uart_data));
    hw::outb(static_cast<uint8_t>(divisor >> 8), static_cast<uint16_t>(p + uart_interrupt_enable));
    hw::outb(static_cast<uint8_t>(line_control & ~line_control_divisor_latch),
             static_cast<uint16_t>(p + uart_line_control));

    early_serial_port = port;
}
