/*
 * Opens the A20 line by trying one method after another and trusting only the wrap test, not what
 * a method reports. Each round of open_a20_gate runs a20_probe, then the BIOS call, the keyboard
 * controller and port 0x92, and returns at the first probe that finds the line open. The result of
 * drain_keyboard_controller decides whether the controller sequence is tried in that round.
 * a20_probe leaves FS and GS changed.
 */
#include "a20_gate.h"

#include "bios_call.h"
#include "realmode_hw.h"

namespace {

constexpr uint16_t kbc_data = 0x60;
constexpr uint16_t kbc_status = 0x64;   // the command port when written
constexpr uint16_t system_control_a = 0x92;

constexpr uint8_t kbc_output_full = 0x01;
constexpr uint8_t kbc_input_full = 0x02;
constexpr uint8_t kbc_write_output_port = 0xD1;
constexpr uint8_t kbc_output_port_a20 = 0xDF;   // A20 (bit 1) set
constexpr uint8_t kbc_pulse_nothing = 0xFF;

constexpr uint32_t drain_reads = 100000;
constexpr uint32_t drain_absent_reads = 32;   // readings of 0xFF: no controller

constexpr uint8_t port_a_fast_reset = 0x01;
constexpr uint8_t port_a_a20 = 0x02;

} // namespace

bool a20_probe(uint32_t iterations)
{
    // 0000:0200 (interrupt vector 0x80) and FFFF:0210 are the same byte
    // while A20 is masked.
    hw::set_fs(0x0000);
    hw::set_gs(0xFFFF);
    uint32_t saved = hw::rdfs32(0x200);
    uint32_t value = saved;
    bool open = false;
    for (uint32_t i = 0; i < iterations; i++) {
        // A new value each pass rules out a chance match: if the high address already holds saved
        // + 1, the next pass writes saved + 2 and the two differ.
        value++;
        hw::wrfs32(value, 0x200);
        hw::io_delay();
        // FFFF:0210 is linear 0x100200, which wraps to 0x200 while bit 20 is masked, so one
        // mismatch proves the line open.
        if (hw::rdgs32(0x210) != value) {
            open = true;
            break;
        }
    }
    // Both ways out of the loop pass here, because the test overwrote a real interrupt vector.
    hw::wrfs32(saved, 0x200);
    return open;
}

int32_t drain_keyboard_controller()
{
    uint32_t absent_readings = 0;
    for (uint32_t i = 0; i < drain_reads; i++) {
        hw::io_delay();
        uint8_t status = hw::inb(kbc_status);
        // The count is a total, not a run. The first 31 such readings go on to the data read
        // below, since 0xFF includes the output-full bit.
        if (status == 0xFF && ++absent_readings == drain_absent_reads)
            return -1;
        if (status & kbc_output_full) {
            hw::io_delay();
            (void)hw::inb(kbc_data);   // a key or a reply nobody waits for
        } else if (!(status & kbc_input_full)) {
            return 0;
        }
    }
    return -1;
}

int32_t open_a20_gate()
{
    for (uint32_t attempt = 0; attempt < a20_attempts; attempt++) {
        if (a20_probe(a20_short_probe))
            return 0;

        bios_registers regs;
        bios_registers_init(&regs);
        regs.ax = 0x2401;
        bios_call(0x15, &regs, nullptr);
        if (a20_probe(a20_short_probe))
            return 0;

        int32_t drained = drain_keyboard_controller();
        if (a20_probe(a20_short_probe))
            return 0;

        // After a failed drain the controller is left alone and the round goes on to port 0x92.
        if (drained == 0) {
            drain_keyboard_controller();
            // This command makes the next data byte the new output port value, so the drain
            // between the two writes must stay.
            hw::outb(kbc_write_output_port, kbc_status);
            drain_keyboard_controller();
            hw::outb(kbc_output_port_a20, kbc_data);
            drain_keyboard_controller();
            // A null command, so the controller has taken the new output port
            // before the probe looks.
            hw::outb(kbc_pulse_nothing, kbc_status);
            drain_keyboard_controller();
            if (a20_probe(a20_long_probe))
                return 0;
        }

        uint8_t port_a = hw::inb(system_control_a);
        // Bit 0 must be written as 0, since a 1 there resets the machine; the other bits keep the
        // value read.
        port_a = static_cast<uint8_t>((port_a | port_a_a20) & ~port_a_fast_reset);
        hw::outb(port_a, system_control_a);
        if (a20_probe(a20_long_probe))
            return 0;
    }
    return -1;
}
