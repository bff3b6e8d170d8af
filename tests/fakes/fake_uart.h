// An 8250/16550 UART on the fake port bus: records every register write in
// order, keeps the divisor latch, and reports the transmitter empty as the
// test scripts it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "fake_machine.h"

namespace fake {

class uart_8250 : public port_device {
public:
    enum reg : uint16_t {
        data = 0,              // divisor low byte while the latch bit is set
        interrupt_enable = 1,  // divisor high byte while the latch bit is set
        fifo_control = 2,
        line_control = 3,
        modem_control = 4,
        line_status = 5,
    };

    struct register_write {
        uint16_t offset;
        uint8_t value;
        bool operator==(const register_write &) const = default;
    };

    explicit uart_8250(uint16_t base);

    // Line status: before each byte the transmitter reads busy this many
    // times, then empty; never_ready keeps it busy for good.
    uint32_t busy_reads_per_byte = 0;
    bool never_ready = false;

    uint16_t divisor = 0;              // the divisor latch
    uint8_t registers[8] = {};         // last value written, by offset
    std::vector<register_write> writes;
    std::string transmitted;           // bytes written with the latch bit clear
    uint32_t line_status_reads = 0;

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    bool latched() const { return registers[line_control] & 0x80; }
    uint32_t busy_left_ = 0;
};

} // namespace fake
