// The VGA registers at 0x3C0-0x3CF on the fake port bus: the attribute
// controller (index and data through 0x3C0, read back at 0x3C1), the
// miscellaneous output register (written at 0x3C2, read at 0x3CC) and the
// graphics controller (0x3CE/0x3CF). The CRT controller is fake::crtc.
#pragma once

#include <stdint.h>

#include <vector>

#include "fake_machine.h"

namespace fake {

class vga_registers : public port_device {
public:
    vga_registers();

    uint8_t attribute[32] = {};
    uint8_t graphics[16] = {};
    uint8_t misc_output = 0x67;   // colour addressing (bit 0), as after a BIOS set of mode 3
    std::vector<uint8_t> misc_writes;

    // What reading input status 1 (0x3DA) does: the next 0x3C0 write is an index.
    void reset_flip_flop() { attribute_data_next_ = false; }

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    uint8_t attribute_index_ = 0;
    bool attribute_data_next_ = false;   // the 0x3C0 flip-flop
    uint8_t graphics_index_ = 0;
};

} // namespace fake
