// The decisions that every early serial console of the boot image takes the
// same way (the decompressor's, and the real-mode setup's): which I/O base
// names a usable 8250/16550, and which divisor a rate gets. Plain constexpr
// functions on fixed-width integers, for 16-bit and 64-bit code alike.
#pragma once

#include <stdint.h>

namespace early_serial {

constexpr uint32_t uart_clock = 115200;       // divisor = 115200 / baud
constexpr uint32_t default_baud = 9600;
constexpr uint32_t uart_register_count = 8;   // base + 0 to base + 7
constexpr uint64_t io_port_limit = 0x10000;   // I/O port numbers are 16 bits
constexpr uint16_t divisor_max = 0xFFFF;      // the divisor latch's 16 bits

// A base, as written on the command line (before any narrowing), is usable
// when it is not 0 and all eight registers are I/O ports: a 16-bit port
// number past the end would wrap onto other devices (0x10000 onto the DMA
// controller).
constexpr bool port_usable(uint64_t base)
{
    return base != 0 && base <= io_port_limit - uart_register_count;
}

// The divisor latch value for `baud` (0: the default rate), always within
// 1 to 0xFFFF: a rate above 115200 gets 1, the fastest the clock gives; a
// rate below 115200 / 0xFFFF (2 and under) gets 0xFFFF, the slowest.
constexpr uint16_t divisor_for(uint32_t baud)
{
    if (baud == 0)
        baud = default_baud;
    uint32_t divisor = uart_clock / baud;
    if (divisor == 0)
        return 1;
    if (divisor > divisor_max)
        return divisor_max;
    return static_cast<uint16_t>(divisor);
}

static_assert(divisor_for(115200) == 1 && divisor_for(9600) == 12 && divisor_for(0) == 12);
static_assert(divisor_for(115201) == 1 && divisor_for(0xFFFFFFFF) == 1);
static_assert(divisor_for(2) == 57600 && divisor_for(1) == 0xFFFF);
static_assert(port_usable(0xFFF8) && !port_usable(0xFFF9) && !port_usable(0x103F8) && !port_usable(0));

} // namespace early_serial
