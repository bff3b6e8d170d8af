// The early serial console's set-up from the command line, on the fake port
// bus: whatever the options say, only the chosen UART's eight registers are
// touched (none when no console results), they lie below 0x10000, the
// divisor written is not 0 and the latch is left closed; printing afterwards
// stays on those registers too.
//
// Input: the I/O base of a UART present on the bus (2 bytes), its divisor
// latch (2 bytes), then the command line.
#include <stdint.h>
#include <string.h>

#include <string>

#include <asm/bootparam.h>

#include "decompressor/console.h"
#include "decompressor/early_serial.h"
#include "decompressor/globals.h"
#include "fake_machine.h"
#include "fake_uart.h"
#include "fuzz_support.h"
#include "test_support.h"

namespace {

constexpr uint32_t uart_registers = 8;

void check_port_use(uint32_t port)
{
    const std::vector<fake::port_access> &log = fake::port_log();
    if (port == 0) {
        fuzz::require(log.empty(), "ports touched although no serial console was set up");
        return;
    }
    fuzz::require(port + uart_registers <= 0x10000, "the UART's registers run past port 0xFFFF");
    uint8_t line_control = 0;
    uint16_t divisor = 0;
    for (const fake::port_access &a : log) {
        fuzz::require(a.port >= port && a.port < port + uart_registers,
                      "a port outside the chosen UART's registers was touched");
        if (!a.is_write)
            continue;
        uint32_t offset = a.port - port;
        if (offset == 3)
            line_control = a.value;
        else if (offset == 0 && (line_control & 0x80))
            divisor = static_cast<uint16_t>((divisor & 0xFF00) | a.value);
        else if (offset == 1 && (line_control & 0x80))
            divisor = static_cast<uint16_t>((divisor & 0x00FF) | a.value << 8);
    }
    fuzz::require(divisor != 0, "divisor 0 programmed");
    fuzz::require(!(line_control & 0x80), "divisor latch left open");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    fuzz::fresh_decompressor();
    uint16_t uart_base = static_cast<uint16_t>(data[0] | data[1] << 8);
    if (uart_base > 0x10000 - uart_registers)
        uart_base = 0x3F8;
    fake::uart_8250 uart(uart_base);
    uart.divisor = static_cast<uint16_t>(data[2] | data[3] << 8);

    std::string cmd_line(reinterpret_cast<const char *>(data + 4), size - 4);
    boot_params bp{};
    test::set_cmd_line(bp, cmd_line.c_str());
    boot::boot_params_ptr() = &bp;

    boot::early_console_setup();
    boot::console_puts("x\n");
    check_port_use(boot::early_serial_port());
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    auto console = [](uint16_t base, uint16_t divisor, const std::string &text) {
        bytes b = {static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
                   static_cast<uint8_t>(divisor), static_cast<uint8_t>(divisor >> 8)};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    return {
        console(0x3F8, 12, "earlyprintk=serial,ttyS1,57600"),
        console(0x2F8, 3, "earlyprintk=serial,0x2f8,38400 quiet"),
        console(0x3F8, 1, "earlyprintk=ttyS0 earlyprintk=serial,115200"),
        console(0x3E8, 6, "earlyprintk=vga console=uart8250,io,0x3e8,19200n8"),
        console(0x2F8, 1, "console=uart,io,0x2f8"),
        console(0xFFF8, 0, "console=uart,io,0xfff8"),
        console(0x3F8, 12, "earlyprintk=serial,0x console=ttyS0,115200"),
    };
}

} // namespace fuzz
