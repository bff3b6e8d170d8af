/*
 * Models the UART's registers, with the first two offsets switching to the divisor while line
 * control bit 7 is set. Writes are logged first and then routed to the divisor, the transmitted
 * text or the register array. Sending a byte restarts the busy count that line status reads use
 * up.
 */
#include "fake_uart.h"

namespace fake {

uart_8250::uart_8250(uint16_t base)
{
    attach_ports(base, 8, this);
    busy_left_ = 0;
}

uint8_t uart_8250::read(uint16_t offset)
{
    switch (offset) {
    case data:
        return latched() ? static_cast<uint8_t>(divisor) : 0;
    case interrupt_enable:
        return latched() ? static_cast<uint8_t>(divisor >> 8) : registers[interrupt_enable];
    case line_status:
        line_status_reads++;
        if (never_ready)
            return 0x00;
        // With busy_reads_per_byte at 2, two polls return 0x00 and later ones 0x60, until the next
        // data byte resets the count.
        if (busy_left_ < busy_reads_per_byte) {
            busy_left_++;
            return 0x00;
        }
        return 0x60;   // transmit holding register and transmitter empty
    default:
        return registers[offset & 7];
    }
}

void uart_8250::write(uint16_t offset, uint8_t value)
{
    writes.push_back({offset, value});
    // The latch tests must precede the plain data case, or divisor bytes would end up in the
    // transmitted text.
    if (offset == data && latched()) {
        divisor = static_cast<uint16_t>((divisor & 0xFF00) | value);
    } else if (offset == interrupt_enable && latched()) {
        divisor = static_cast<uint16_t>((divisor & 0x00FF) | (value << 8));
    } else if (offset == data) {
        transmitted.push_back(static_cast<char>(value));
        busy_left_ = 0;
    } else {
        registers[offset & 7] = value;
    }
}

} // namespace fake
