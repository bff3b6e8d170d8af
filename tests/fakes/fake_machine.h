// Host stand-ins for the machine behind asm/hw.h: an I/O port bus with
// devices attached by tests, the legacy video memory, and a halt that hands
// control back to the test. Other fakes (UART, CRT controller, firmware)
// attach themselves to the bus.
#pragma once

#include <stdint.h>

#include <vector>

namespace fake {

// A device on the port bus; offsets count from the base it is attached at.
struct port_device {
    virtual ~port_device() = default;
    virtual uint8_t read(uint16_t offset) = 0;
    virtual void write(uint16_t offset, uint8_t value) = 0;
};

struct port_access {
    uint16_t port;
    uint8_t value;
    bool is_write;
    bool operator==(const port_access &) const = default;
};

// Ports [base, base + count) go to `device` (not owned). Ports that no
// device claims read 0xFF, like an empty ISA bus, and ignore writes.
void attach_ports(uint16_t base, uint16_t count, port_device *device);
// Every access made through hw::inb and hw::outb, in order.
const std::vector<port_access> &port_log();
uint64_t cpu_relax_count();
// Accesses to `port` are counted from now on instead of logged (a test whose
// code makes a billion port-0x80 delays); reset_machine logs every port again.
void count_port_instead_of_logging(uint16_t port);
uint64_t counted_port_accesses();

// Physical 0xA0000-0xFFFFF, onto which hw::phys maps that range; every other
// address is taken as a host pointer.
constexpr uint64_t legacy_video_start = 0xA0000;
constexpr uint64_t legacy_video_end = 0x100000;
uint8_t *legacy_video();

// Thrown by hw::halt_forever: the code under test has stopped the machine.
struct halted {};

// What hw::disable_interrupts and hw::load_gdt did: whether interrupts were
// turned off, and the pseudo-descriptor last loaded (0 when none).
bool interrupts_disabled();
uint64_t loaded_gdt();

// Detaches every device and clears the log, the counters and video memory.
void reset_machine();

} // namespace fake
