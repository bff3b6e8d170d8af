/*
 * Prints through the BIOS teletype and then, once early_serial_port is set, through a polled UART.
 * Text printed before that reaches the screen alone.
 */
#include "setup_console.h"

#include "bios_call.h"
#include "realmode_hw.h"
#include "setup.h"

namespace {

constexpr uint16_t uart_line_status = 5;
constexpr uint8_t line_status_transmit_empty = 0x20;
// A UART that never gets ready costs this many status reads per character.
constexpr uint32_t transmit_wait_reads = 0xFFFF;

void serial_putchar(uint16_t port, char c)
{
    for (uint32_t reads = 1;; reads++) {
        if (hw::inb(static_cast<uint16_t>(port + uart_line_status)) & line_status_transmit_empty)
            break;
        // The wait is bounded so that a stuck UART slows the output but cannot hang the setup; the
        // character is written even then.
        if (reads == transmit_wait_reads)
            break;
        hw::cpu_relax();
    }
    hw::outb(static_cast<uint8_t>(c), port);
}

} // namespace

void setup_putchar(char c)
{
    // The nested call sends CR to both outputs before LF.
    if (c == '\n')
        setup_putchar('\r');

    bios_registers regs;
    bios_registers_init(&regs);
    regs.ah = 0x0E;   // teletype output
    regs.al = static_cast<uint8_t>(c);
    regs.bx = 0x0007; // page 0, colour 7
    regs.cx = 1;
    bios_call(0x10, &regs, nullptr);

    if (early_serial_port != 0)
        serial_putchar(static_cast<uint16_t>(early_serial_port), c);
}

void setup_puts(const char *text)
{
    while (*text)
        setup_putchar(*text++);
}

void setup_halt()
{
    hw::halt_forever();
}
