// Programming an 8250/16550 UART for an early serial console, the same in
// the decompressor and the real-mode setup (both reach ports through
// asm/hw.h): 8N1, no interrupts, FIFOs off, DTR and RTS on, and the divisor
// of early_serial_rules.h.
#pragma once

#include <stdint.h>

#include <asm/early_serial_rules.h>
#include <asm/hw.h>

namespace early_serial {

// Registers, from the I/O base.
constexpr uint16_t uart_data = 0;             // divisor low byte while latched
constexpr uint16_t uart_interrupt_enable = 1; // divisor high byte while latched
constexpr uint16_t uart_fifo_control = 2;
constexpr uint16_t uart_line_control = 3;
constexpr uint16_t uart_modem_control = 4;
constexpr uint8_t line_control_8n1 = 0x03;
constexpr uint8_t line_control_divisor_latch = 0x80;
constexpr uint8_t modem_control_dtr_rts = 0x03;

// The rate the UART at `port` is programmed for, from its divisor latch;
// 0 when the latch holds 0.
inline uint32_t read_baud(uint16_t port)
{
    uint16_t line_control_port = static_cast<uint16_t>(port + uart_line_control);
    uint8_t line_control = hw::inb(line_control_port);
    hw::outb(static_cast<uint8_t>(line_control | line_control_divisor_latch), line_control_port);
    uint8_t low = hw::inb(static_cast<uint16_t>(port + uart_data));
    uint8_t high = hw::inb(static_cast<uint16_t>(port + uart_interrupt_enable));
    hw::outb(line_control, line_control_port);
    uint32_t divisor = uint32_t(high) * 256 + low;
    return divisor == 0 ? 0 : uart_clock / divisor;
}

// 8N1 at `baud` (0: the default rate) on the UART at `port`, whose eight
// registers the caller has found to be I/O ports (port_usable).
inline void program_uart(uint16_t port, uint32_t baud)
{
    uint16_t line_control_port = static_cast<uint16_t>(port + uart_line_control);
    hw::outb(line_control_8n1, line_control_port);
    hw::outb(0x00, static_cast<uint16_t>(port + uart_interrupt_enable));
    hw::outb(0x00, static_cast<uint16_t>(port + uart_fifo_control));
    hw::outb(modem_control_dtr_rts, static_cast<uint16_t>(port + uart_modem_control));

    uint16_t divisor = divisor_for(baud);

    uint8_t line_control = hw::inb(line_control_port);
    hw::outb(static_cast<uint8_t>(line_control | line_control_divisor_latch), line_control_port);
    hw::outb(static_cast<uint8_t>(divisor), static_cast<uint16_t>(port + uart_data));
    hw::outb(static_cast<uint8_t>(divisor >> 8), static_cast<uint16_t>(port + uart_interrupt_enable));
    hw::outb(static_cast<uint8_t>(line_control & ~line_control_divisor_latch), line_control_port);
}

} // namespace early_serial
