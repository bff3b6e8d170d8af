/*
 * Decodes the sixteen ports from 0x3C0 into indexed register files that tests can also inspect
 * directly. The attribute controller takes index and data through one port, so its state depends
 * on the order of writes; the graphics controller has a port for each.
 */
#include "fake_vga.h"

namespace fake {

vga_registers::vga_registers()
{
    attach_ports(0x3C0, 16, this);
}

uint8_t vga_registers::read(uint16_t offset)
{
    switch (offset) {
    case 0x0: return attribute_index_;
    // The mask keeps the index inside the 32 registers: index 0x30 reaches register 0x10, while
    // the index port still reads back 0x30.
    case 0x1: return attribute[attribute_index_ & 0x1F];
    case 0xC: return misc_output;
    case 0xE: return graphics_index_;
    case 0xF: return graphics[graphics_index_ & 0x0F];
    default: return 0xFF;
    }
}

void vga_registers::write(uint16_t offset, uint8_t value)
{
    switch (offset) {
    case 0x0:
        if (attribute_data_next_)
            attribute[attribute_index_ & 0x1F] = value;
        else
            attribute_index_ = value;
        // Flips on writes alone; reading either attribute port leaves the index/data phase as it
        // was.
        attribute_data_next_ = !attribute_data_next_;
        break;
    case 0x2:
        misc_output = value;
        misc_writes.push_back(value);
        break;
    case 0xE: graphics_index_ = value; break;
    case 0xF: graphics[graphics_index_ & 0x0F] = value; break;
    default: break;
    }
}

} // namespace fake
