/*
 * Serves the port pair: a write at offset 0 selects the register that later accesses at offset 1
 * reach.
 */
#include "fake_crtc.h"

namespace fake {

crtc::crtc(uint16_t index_port)
{
    attach_ports(index_port, 2, this);
}

uint8_t crtc::read(uint16_t offset)
{
    return offset == 0 ? index_ : registers[index_];
}

void crtc::write(uint16_t offset, uint8_t value)
{
    if (offset == 0) {
        index_ = value;
        return;
    }
    registers[index_] = value;
    writes.push_back({index_, value});
}

} // namespace fake
