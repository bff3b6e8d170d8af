// Output on COM1 for the kernel's earliest reports.
#include <asm/hw.h>

#include "setup.h"

namespace {
constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t LINE_STATUS = 5;
constexpr uint8_t TRANSMIT_EMPTY = 0x20;

void send(char c)
{
    // A missing UART must not hang the report: give up waiting, send anyway.
    for (uint32_t tries = 0; tries < 0xFFFF; tries++) {
        if (hw::inb(COM1 + LINE_STATUS) & TRANSMIT_EMPTY)
            break;
        hw::cpu_relax();
    }
    hw::outb(static_cast<uint8_t>(c), COM1);
}
} // namespace

void early_serial_putc(char c)
{
    if (c == '\n')
        send('\r');
    send(c);
}

void early_serial_puts(const char *s)
{
    while (*s)
        early_serial_putc(*s++);
}

void early_serial_hex(uint64_t value)
{
    early_serial_puts("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned digit = (value >> shift) & 0xF;
        if (digit || started || shift == 0) {
            early_serial_putc("0123456789abcdef"[digit]);
            started = true;
        }
    }
}
