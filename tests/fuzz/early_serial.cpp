// The early serial console's set-up from the command line, on the fake port
// bus, against a plain model of the option grammar: the last "earlyprintk"
// value (cut to 31 characters) as "serial[,ttyS0|,ttyS1|,0xPORT][,BAUD]" or
// "ttySn[,BAUD]", then, only when that set up nothing, the last "console"
// value (cut to 63) as "uart8250,io,PORT[,BAUD]" or "uart,io,PORT[,BAUD]",
// where no rate keeps the UART's own (115200 over what its divisor latch
// reads, 9600 for 0). A port counts as written, before any narrowing,
// and only when its eight registers are I/O ports; a rate of 0 or no number
// gets 9600; the divisor is 115200 / rate within 1 to 0xFFFF. The UART the
// model chooses must be the one programmed, with the model's divisor, in
// the programming order of an 8250 (8N1, no interrupts, FIFOs off, DTR and
// RTS, the divisor behind the latch, the latch closed), and nothing else is
// touched but that UART's registers, also when printing afterwards.
//
// Input: the I/O base of a UART present on the bus (2 bytes), its divisor
// latch (2 bytes), then the command line.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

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

struct model_console {
    uint64_t port = 0;      // 0: no serial console
    uint16_t divisor = 0;
    bool reads_latch = false; // the rate was read back from the UART first
};

uint16_t model_divisor(uint64_t baud)
{
    uint64_t divisor = 115200 / baud;
    return divisor == 0 ? 1 : divisor > 0xFFFF ? 0xFFFF : uint16_t(divisor);
}

// Written so that a port near 2^64 cannot wrap into the I/O space.
bool model_usable(uint64_t port) { return port != 0 && port <= 0x10000 - uart_registers; }

// The character at i of a NUL-terminated value, or NUL past its end.
char at(const std::string &value, size_t i) { return i < value.size() ? value[i] : '\0'; }

// A rate written at `pos`: the low 32 bits of its number; 0 or none is 9600.
uint32_t model_rate(const std::string &value, size_t pos)
{
    size_t used;
    uint32_t baud = uint32_t(fuzz::model_number(value.substr(pos < value.size() ? pos : value.size()),
                                                &used, 0));
    return baud == 0 || used == 0 ? 9600 : baud;
}

model_console model_earlyprintk(const std::string &value)
{
    uint64_t port = 0;
    size_t pos = 0;
    if (value.compare(0, 6, "serial") == 0) {
        port = 0x3F8;
        pos = 6;
    }
    if (at(value, pos) == ',')
        pos++;
    if (pos == 7 && value.compare(7, 2, "0x") == 0) {
        size_t used;
        uint64_t written = fuzz::model_number(value.substr(7), &used, 16);
        if (written != 0) {
            port = written;
            pos = 7 + used;
        }
    } else if (value.compare(pos, 4, "ttyS") == 0) {
        port = at(value, pos + 4) == '1' ? 0x2F8 : 0x3F8;
        // The port character, when the value does not end right after "ttyS".
        pos += at(value, pos + 4) != 0 ? 5 : 4;
    }
    if (at(value, pos) == ',')
        pos++;
    model_console c;
    if (model_usable(port))
        c = {port, model_divisor(model_rate(value, pos)), false};
    return c;
}

model_console model_console_option(const std::string &value)
{
    size_t pos;
    if (value.compare(0, 12, "uart8250,io,") == 0)
        pos = 12;
    else if (value.compare(0, 8, "uart,io,") == 0)
        pos = 8;
    else
        return {};
    size_t used;
    uint64_t port = fuzz::model_number(value.substr(pos), &used, 0);
    if (!model_usable(port))
        return {};
    if (at(value, pos + used) == ',') {
        size_t rate_used;
        uint32_t baud = uint32_t(fuzz::model_number(value.substr(pos + used + 1), &rate_used, 0));
        return {port, model_divisor(baud == 0 ? 9600 : baud), false};
    }
    // The UART's own rate: its divisor comes from what the latch reads.
    return {port, 0, true};
}

// The divisor for the rate of a latch that reads `latch`.
uint16_t model_read_back(uint16_t latch) { return model_divisor(latch == 0 ? 9600 : 115200 / latch); }

model_console model(const std::string &cmd_line)
{
    const uint8_t *text = reinterpret_cast<const uint8_t *>(cmd_line.c_str());
    std::string value;
    if (fuzz::model_option_value(text, cmd_line.size(), "earlyprintk", &value) > 0) {
        model_console c = model_earlyprintk(value.substr(0, 31));
        if (c.port != 0)
            return c;
    }
    if (fuzz::model_option_value(text, cmd_line.size(), "console", &value) > 0)
        return model_console_option(value.substr(0, 63));
    return {};
}

// The accesses of the set-up, from the start of the log, are exactly an
// 8250's programming for the model's port and divisor (after the read-back
// of its latch when the rate was the UART's own); the rest is printing.
// Reads are compared by port only: their values are the bus's, and the line
// control written back is the one just read.
// Returns the divisor the UART must hold.
uint16_t check_programming(const model_console &m)
{
    const std::vector<fake::port_access> &log = fake::port_log();
    if (m.port == 0) {
        fuzz::require(log.empty(), "ports touched although no serial console was set up");
        return 0;
    }
    uint16_t p = uint16_t(m.port);
    std::vector<fake::port_access> want;
    auto in = [&](uint16_t offset) {
        want.push_back({uint16_t(p + offset), 0, false});
        return want.size() - 1 < log.size() ? log[want.size() - 1].value : uint8_t(0);
    };
    auto out = [&](uint16_t offset, uint8_t v) { want.push_back({uint16_t(p + offset), v, true}); };
    uint16_t divisor = m.divisor;
    if (m.reads_latch) {
        uint8_t lcr = in(3);
        out(3, uint8_t(lcr | 0x80));
        uint8_t low = in(0);
        uint8_t high = in(1);
        out(3, lcr);
        divisor = model_read_back(uint16_t(high << 8 | low));
    }
    out(3, 0x03);
    out(1, 0x00);
    out(2, 0x00);
    out(4, 0x03);
    uint8_t lcr = in(3);
    out(3, uint8_t(lcr | 0x80));
    out(0, uint8_t(divisor));
    out(1, uint8_t(divisor >> 8));
    out(3, uint8_t(lcr & ~0x80));
    fuzz::require(log.size() >= want.size(), "the UART's programming is cut short");
    for (size_t i = 0; i < want.size(); i++)
        fuzz::require(log[i].port == want[i].port && log[i].is_write == want[i].is_write &&
                          (!log[i].is_write || log[i].value == want[i].value),
                      "the UART's programming disagrees with the model (port, order or divisor)");
    for (size_t i = want.size(); i < log.size(); i++)
        fuzz::require(log[i].port == (log[i].is_write ? p : p + 5),
                      "printing touched more than the UART's data and line status registers");
    return divisor;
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
    cmd_line = cmd_line.c_str();
    boot_params bp{};
    test::set_cmd_line(bp, cmd_line.c_str());
    boot::boot_params_ptr() = &bp;

    boot::early_console_setup();
    boot::console_puts("x\n");

    model_console m = model(cmd_line);
    fuzz::require(boot::early_serial_port() == m.port,
                  "the serial console's port disagrees with the model");
    uint16_t divisor = check_programming(m);
    if (m.port != 0 && m.port == uart_base)
        fuzz::require(uart.divisor == divisor && uart.transmitted == "x\r\n" &&
                          uart.registers[3] == 0x03,
                      "the UART is not left at 8N1 with the model's divisor and the text");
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
        // A value that ends right after "ttyS", in a buffer that still holds
        // the longer value of the option's earlier occurrence.
        console(0x3F8, 12, "earlyprintk=serial,ttyS1,1200 earlyprintk=serial,ttyS"),
        console(0x2F8, 0, "earlyprintk=ttyS console=uart8250,io,760,2"),
        console(0x3F8, 0, "earlyprintk=serial,0x10003f8,300 console=uart,io,0x3f8"),
        console(0x3F8, 0, "earlyprintk=serial,0xfffffffffffffff8,300 console=uart,io,0x3f8"),
    };
}

} // namespace fuzz
