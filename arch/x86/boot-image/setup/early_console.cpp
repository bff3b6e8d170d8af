#include "early_console.h"

#include <asm/early_serial_rules.h>

#include "command_line.h"
#include "realmode_hw.h"
#include "setup.h"

uint32_t early_serial_port;

namespace {

using early_serial::default_baud;
using early_serial::port_usable;

constexpr uint32_t default_port = 0x3F8;
constexpr uint32_t second_port = 0x2F8;   // "ttyS1"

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

    uint64_t port = 0;   // as written: checked whole before it is narrowed
    uint32_t pos = 0;
    if (setup_strncmp(value, "serial", 6) == 0) {
        port = default_port;
        pos = 6;
    }
    if (value[pos] == ',')
        pos++;
    if (pos == 7 && setup_strncmp(value + pos, "0x", 2) == 0) {
        const char *end;
        port = parse_number(value + pos, &end, 16);
        if (port == 0 || end == value + pos)
            port = default_port;
        else
            pos = static_cast<uint32_t>(end - value);
    } else if (setup_strncmp(value + pos, "ttyS", 4) == 0) {
        port = value[pos + 4] == '1' ? second_port : default_port;
        // Past "ttyS" and its port character, but never past the NUL of a
        // value that ends right after "ttyS" (the rate is then the default).
        pos += 4;
        if (value[pos] != 0)
            pos++;
    }
    if (value[pos] == ',')
        pos++;

    const char *end;
    uint32_t baud = static_cast<uint32_t>(parse_number(value + pos, &end, 0));
    if (baud == 0 || end == value + pos)
        baud = default_baud;

    if (port_usable(port))
        serial_port_init(static_cast<uint32_t>(port), baud);
}

void setup_from_console()
{
    char value[64];
    if (!option_value("console", value, sizeof(value)))
        return;

    const char *port_text;
    if (setup_strncmp(value, "uart8250,io,", 12) == 0)
        port_text = value + 12;
    else if (setup_strncmp(value, "uart,io,", 8) == 0)
        port_text = value + 8;
    else
        return;

    const char *end;
    uint64_t port = parse_number(port_text, &end, 0);
    // Port 0, or one whose registers are not all I/O ports: no port is touched.
    if (!port_usable(port))
        return;

    uint32_t baud;
    if (*end == ',')
        baud = static_cast<uint32_t>(parse_number(end + 1, nullptr, 0));
    else
        baud = read_baud(static_cast<uint16_t>(port));
    // A rate written as 0, a non-number, or a divisor latch holding 0 falls
    // back to the default rate rather than reaching the division.
    if (baud == 0)
        baud = default_baud;

    serial_port_init(static_cast<uint32_t>(port), baud);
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
