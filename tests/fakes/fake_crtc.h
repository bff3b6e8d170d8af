// The CRT controller's index/data port pair on the fake bus: keeps the
// registers written, in particular the cursor location.
#pragma once

#include <stdint.h>

#include <vector>

#include "fake_machine.h"

namespace fake {

class crtc : public port_device {
public:
    struct register_write {
        uint8_t index;
        uint8_t value;
        bool operator==(const register_write &) const = default;
    };

    explicit crtc(uint16_t index_port);

    uint8_t registers[256] = {};
    std::vector<register_write> writes;   // data writes, with the index in force

    uint16_t cursor() const { return static_cast<uint16_t>(registers[0x0E] << 8 | registers[0x0F]); }

    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

private:
    uint8_t index_ = 0;
};

} // namespace fake
