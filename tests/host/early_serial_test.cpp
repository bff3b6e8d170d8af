// The early serial console's option parsing and UART programming.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decompressor/early_serial.h"
#include "decompressor/globals.h"
#include "fake_machine.h"
#include "fake_uart.h"
#include "test_support.h"

namespace {

using write = fake::uart_8250::register_write;
using reg = fake::uart_8250::reg;

// serial_port_init's register writes for a UART whose line control reads
// back as the 8N1 value just written.
std::vector<write> init_writes(uint16_t divisor)
{
    // Bit 7 of line control, set in 0x83, turns the data and interrupt-enable registers into the
    // low and high divisor bytes; the closing 0x03 turns them back. For 57600 the divisor 2 gives
    // the bytes 2 and 0.
    return {
        {reg::line_control, 0x03},   {reg::interrupt_enable, 0x00},
        {reg::fifo_control, 0x00},   {reg::modem_control, 0x03},
        {reg::line_control, 0x83},   {reg::data, static_cast<uint8_t>(divisor)},
        {reg::interrupt_enable, static_cast<uint8_t>(divisor >> 8)},
        {reg::line_control, 0x03},
    };
}

// The read-back of the rate before programming (line control was 0).
std::vector<write> readback_then_init_writes(uint16_t divisor)
{
    // 0x80 opens the divisor latch for reading and 0x00 puts the old line control back. Expected
    // where console= names a port without a rate, so that the rate in use is kept.
    std::vector<write> w = {{reg::line_control, 0x80}, {reg::line_control, 0x00}};
    std::vector<write> rest = init_writes(divisor);
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

struct serial_case {
    const char *cmd_line;
    uint32_t port;                  // 0: no serial console
    std::vector<write> writes;      // on that port
    uint16_t latched_divisor = 0;   // what the UART's latch holds beforehand
};

void PrintTo(const serial_case &c, std::ostream *os) { *os << c.cmd_line; }

class EarlySerial : public ::testing::TestWithParam<serial_case> {};

TEST_P(EarlySerial, ConfiguresThePortTheCommandLineNames)
{
    const serial_case &c = GetParam();
    test::reset_decompressor_state();
    struct attached {
        uint16_t base;
        std::unique_ptr<fake::uart_8250> uart;
    };
    std::vector<attached> uarts;
    // UARTs sit on every base the cases can select, so a write to the wrong one is recorded and
    // fails the test.
    for (uint16_t base : {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0xFFF8}) {
        // Held by pointer, so that the fake keeps its address when the vector grows.
        uarts.push_back({base, std::make_unique<fake::uart_8250>(base)});
        uarts.back().uart->divisor = c.latched_divisor;
    }
    std::string cmd_line = c.cmd_line;
    boot_params bp{};
    test::set_cmd_line(bp, cmd_line.c_str());
    // early_console_setup finds the command line through this pointer, so it has to be set first.
    boot::boot_params_ptr() = &bp;

    boot::early_console_setup();

    EXPECT_EQ(boot::early_serial_port(), c.port);
    for (const attached &a : uarts) {
        if (a.base == c.port)
            EXPECT_EQ(a.uart->writes, c.writes);
        else
            EXPECT_TRUE(a.uart->writes.empty()) << "port 0x" << std::hex << a.base << " written";
    }
    // With no console chosen the whole port log must be empty, which also covers ports where no
    // UART is attached.
    if (c.port == 0)
        EXPECT_TRUE(fake::port_log().empty()) << "an I/O port was touched";
}

// Expected divisors are 115200 / rate: 57600 gives 2, 38400 gives 3, 19200 gives 6, and the
// default 9600 gives 12. Rate 230400 gives 0 and is raised to 1; rate 1 gives 115200 and is cut to
// 0xFFFF. When options repeat, the last earlyprintk= counts, and console= is tried if earlyprintk=
// yields no port.
INSTANTIATE_TEST_SUITE_P(
    Options, EarlySerial,
    ::testing::Values(
        serial_case{"earlyprintk=serial,ttyS1,57600", 0x2F8, init_writes(2)},
        serial_case{"earlyprintk=ttyS0", 0x3F8, init_writes(12)},
        serial_case{"earlyprintk=serial", 0x3F8, init_writes(12)},
        serial_case{"earlyprintk=serial,0x2f8,38400", 0x2F8, init_writes(3)},
        serial_case{"earlyprintk=serial,115200", 0x3F8, init_writes(1)},
        serial_case{"earlyprintk=serial,0x", 0x3F8, init_writes(12)},
        // Port 0 falls back to 0x3F8 and the rate is read from the same "0x0".
        serial_case{"earlyprintk=serial,0x0,19200", 0x3F8, init_writes(12)},
        // The divisor stays within 1 to 0xFFFF: faster rates get 1, slower 0xFFFF.
        serial_case{"earlyprintk=serial,230400", 0x3F8, init_writes(1)},
        serial_case{"earlyprintk=serial,0x3f8,2", 0x3F8, init_writes(57600)},
        serial_case{"earlyprintk=serial,0x3f8,1", 0x3F8, init_writes(0xFFFF)},
        serial_case{"console=uart8250,io,0x3f8,4294967295", 0x3F8, init_writes(1)},
        serial_case{"console=uart,io,0x2f8,115201", 0x2F8, init_writes(1)},
        // All eight registers must be I/O ports, below 0x10000.
        serial_case{"earlyprintk=serial,0xfff8,115200", 0xFFF8, init_writes(1)},
        serial_case{"earlyprintk=serial,0xfff9,115200", 0, {}},
        serial_case{"earlyprintk=serial,0x10000,115200", 0, {}},
        serial_case{"earlyprintk=serial,0x1000003f8,115200", 0, {}},
        serial_case{"console=uart,io,0x103f8", 0, {}},
        serial_case{"console=uart8250,io,0x100000000,9600", 0, {}},
        serial_case{"earlyprintk=ttyS1,0", 0x2F8, init_writes(12)},
        // Ends right after "ttyS": nothing past the value is read.
        serial_case{"earlyprintk=ttyS", 0x3F8, init_writes(12)},
        serial_case{"earlyprintk=serial,ttyS", 0x3F8, init_writes(12)},
        serial_case{"earlyprintk=serial,9600 earlyprintk=ttyS1,38400", 0x2F8, init_writes(3)},
        serial_case{"earlyprintk=vga console=uart8250,io,0x3e8,19200n8", 0x3E8, init_writes(6)},
        serial_case{"earlyprintk=ttyS1 console=uart8250,io,0x3e8,19200", 0x2F8, init_writes(12)},
        serial_case{"console=uart,io,0x2f8", 0x2F8, readback_then_init_writes(1), 1},
        serial_case{"console=uart,io,0x2e8", 0x2E8, readback_then_init_writes(12), 12},
        // A rate of 0, a non-number, or a latch holding 0: the default rate.
        serial_case{"console=uart,io,0x3f8,0", 0x3F8, init_writes(12)},
        serial_case{"console=uart,io,0x3f8,fast", 0x3F8, init_writes(12)},
        serial_case{"console=uart8250,io,0x3e8", 0x3E8, readback_then_init_writes(12), 0},
        serial_case{"console=uart,io,0,9600", 0, {}},
        serial_case{"console=ttyS0,115200", 0, {}},
        serial_case{"earlyprintk= console=", 0, {}},
        serial_case{"earlyprintk", 0, {}},
        serial_case{"quiet", 0, {}}));

// A zero rate is replaced before the divisor is worked out as 115200 / rate; the writes match the
// default 9600, divisor 12.
TEST(SerialPortInit, BaudZeroNeverReachesTheDivision)
{
    test::reset_decompressor_state();
    fake::uart_8250 uart(0x3F8);
    boot::serial_port_init(0x3F8, 0);
    EXPECT_EQ(uart.writes, init_writes(12));
    EXPECT_EQ(boot::early_serial_port(), 0x3F8u);
}

// The registers are the base and the seven ports after it, so 0xFFF8 + 7 = 0xFFFF still fits and
// 0xFFF9 + 7 = 0x10000 is too high. 0x103F8 cut to 16 bits would be 0x3F8, a usual serial port, so
// the check has to see the full 32-bit value.
TEST(SerialPortInit, ABaseWhoseRegistersWrapTouchesNoPort)
{
    for (uint32_t base : {0xFFF9u, 0xFFFFu, 0x103F8u}) {
        test::reset_decompressor_state();
        boot::serial_port_init(base, 9600);
        EXPECT_TRUE(fake::port_log().empty()) << std::hex << base;
        EXPECT_EQ(boot::early_serial_port(), 0u);
    }
}

// A zeroed boot_params holds command line address 0, which has to be taken as no command line.
TEST(EarlySerial, NoCommandLineLeavesTheConsoleOff)
{
    test::reset_decompressor_state();
    boot_params bp{};
    boot::boot_params_ptr() = &bp;
    boot::early_console_setup();
    EXPECT_EQ(boot::early_serial_port(), 0u);
    EXPECT_TRUE(fake::port_log().empty());
}

} // namespace
