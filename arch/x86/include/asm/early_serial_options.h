// What the "earlyprintk" and "console" option values name, as every early
// serial console of the boot image reads them (the decompressor's and the
// real-mode setup's): plain functions on the copied value text, and the
// order in which the two options are tried.
#pragma once

#include <stdint.h>

#include <asm/cmdline_scan.h>
#include <asm/early_serial_rules.h>
#include <asm/early_serial_uart.h>

namespace early_serial {

constexpr uint32_t default_port = 0x3F8;
constexpr uint32_t second_port = 0x2F8;   // "ttyS1"

struct uart_choice {
    uint64_t port;    // as written, before any narrowing; 0: none
    uint32_t baud;    // 0 only with read_baud
    bool read_baud;   // the rate is the one the UART is programmed for
};

// Whether `text` starts with the n characters of `prefix`.
inline bool starts_with(const char *text, const char *prefix, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (text[i] != prefix[i])
            return false;
    return true;
}

// "serial[,ttyS0|,ttyS1|,0xPORT][,BAUD]" or "ttySn[,BAUD]".
inline uart_choice earlyprintk_choice(const char *value)
{
    uint64_t port = 0;
    uint32_t pos = 0;
    if (starts_with(value, "serial", 6)) {
        port = default_port;
        pos = 6;
    }
    if (value[pos] == ',')
        pos++;
    if (pos == 7 && starts_with(value + pos, "0x", 2)) {
        const char *end;
        port = cmdline::parse_number(value + pos, &end, 16);
        if (port == 0 || end == value + pos)
            port = default_port;
        else
            pos = static_cast<uint32_t>(end - value);
    } else if (starts_with(value + pos, "ttyS", 4)) {
        port = value[pos + 4] == '1' ? second_port : default_port;
        // Past "ttyS" and its port character, but never past the NUL of a
        // value that ends right after "ttyS" (the rate is then the default).
        pos += 4;
        if (value[pos] != 0)
            pos++;
    }
    if (value[pos] == ',')
        pos++;

    const char *end;
    uint32_t baud = static_cast<uint32_t>(cmdline::parse_number(value + pos, &end, 0));
    if (baud == 0 || end == value + pos)
        baud = default_baud;
    return {port, baud, false};
}

// "uart8250,io,PORT[,BAUD...]" or "uart,io,PORT[,BAUD...]"; any other value
// names no port. Without a rate the UART's own is kept; a rate written as 0
// or as no number gets the default rather than reaching the division.
inline uart_choice console_choice(const char *value)
{
    const char *port_text;
    if (starts_with(value, "uart8250,io,", 12))
        port_text = value + 12;
    else if (starts_with(value, "uart,io,", 8))
        port_text = value + 8;
    else
        return {0, 0, false};

    const char *end;
    uint64_t port = cmdline::parse_number(port_text, &end, 0);
    if (*end != ',')
        return {port, 0, true};
    uint32_t baud = static_cast<uint32_t>(cmdline::parse_number(end + 1, nullptr, 0));
    return {port, baud == 0 ? default_baud : baud, false};
}

// The console the options name, as each stage looks for it: "earlyprintk"
// first (its value cut to 31 characters), then, only when that configured
// nothing, the last "console" (cut to 63). find(name, buffer, size) is the
// stage's option search (its result the value's length), init(port, baud)
// programs and records the port, configured() says whether one is recorded.
template <typename Find, typename Init, typename Configured>
void console_from_options(Find find, Init init, Configured configured)
{
    char value[64];
    if (find("earlyprintk", value, 32) > 0) {
        uart_choice uart = earlyprintk_choice(value);
        if (port_usable(uart.port))
            init(static_cast<uint32_t>(uart.port), uart.baud);
    }
    if (configured() || find("console", value, 64) <= 0)
        return;

    uart_choice uart = console_choice(value);
    // Port 0, or one whose registers are not all I/O ports: no port is touched.
    if (!port_usable(uart.port))
        return;
    uint32_t baud = uart.read_baud ? read_baud(static_cast<uint16_t>(uart.port)) : uart.baud;
    // A divisor latch holding 0 gets the default rate rather than reaching
    // the division.
    if (baud == 0)
        baud = default_baud;
    init(static_cast<uint32_t>(uart.port), baud);
}

} // namespace early_serial
