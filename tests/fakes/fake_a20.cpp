/*
 * Turns port writes into the state of the shared fake PC's A20 gate and keeps what was written and
 * read for tests to inspect.
 */
#include "fake_a20.h"

#include "fake_pc.h"

namespace fake {

keyboard_controller::keyboard_controller()
{
    attach_ports(0x60, 5, this);
}

uint8_t keyboard_controller::read(uint16_t offset)
{
    if (offset == 0) {
        if (output.empty())
            return 0;
        uint8_t byte = output.front();
        output.pop_front();
        dropped.push_back(byte);
        return byte;
    }
    if (offset != 4)
        return 0xFF;
    status_reads++;
    uint8_t status = output.empty() ? 0x00 : 0x01;
    if (busy_forever || busy_reads) {
        status |= 0x02;
        // With busy_reads at 2 and busy_forever off, two status reads show bit 1 set and the third
        // shows it clear.
        if (busy_reads)
            busy_reads--;
    }
    return status;
}

void keyboard_controller::write(uint16_t offset, uint8_t value)
{
    if (offset == 4) {
        commands.push_back(value);
        // 0xD1 makes the next byte at offset 0 the output port; another command cancels that.
        expect_output_port_ = value == 0xD1;
    } else if (offset == 0 && expect_output_port_) {
        expect_output_port_ = false;
        output_port = value;
        if (drives_a20)
            pc().a20_open = value & 0x02;
    }
}

system_control_port_a::system_control_port_a()
{
    attach_ports(0x92, 1, this);
}

uint8_t system_control_port_a::read(uint16_t)
{
    return value;
}

void system_control_port_a::write(uint16_t, uint8_t v)
{
    value = v;
    if (drives_a20)
        pc().a20_open = v & 0x02;
}

} // namespace fake
