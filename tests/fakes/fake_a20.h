// The two A20 gates of a PC on the fake port bus: the 8042 keyboard
// controller (status and command at 0x64, data at 0x60) and system control
// port A (0x92). Either, when the test says it is wired to A20, opens or
// closes the fake PC's gate (fake_pc.h) as its bit 1 is written.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "fake_machine.h"

namespace fake {

class keyboard_controller : public port_device {
public:
    keyboard_controller();   // attaches 0x60-0x64

    bool drives_a20 = true;            // output-port bit 1 is the gate
    // Status reads that show the input buffer full before it empties;
    // busy_forever keeps it full.
    uint32_t busy_reads = 0;
    bool busy_forever = false;
    std::deque<uint8_t> output;        // bytes waiting to be read from 0x60

    uint8_t output_port = 0xDD;        // A20 clear
    std::vector<uint8_t> commands;     // every byte written to 0x64
    std::vector<uint8_t> dropped;      // every byte read from 0x60
    uint32_t status_reads = 0;

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    bool expect_output_port_ = false;
};

class system_control_port_a : public port_device {
public:
    system_control_port_a();   // attaches 0x92

    bool drives_a20 = true;
    uint8_t value = 0x00;

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;
};

} // namespace fake
