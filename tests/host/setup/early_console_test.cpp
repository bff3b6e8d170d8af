/*
 * Tests how the command line picks and programs an early serial console, and how characters then
 * reach the screen and that port. The table test puts a fake UART at each port in use, runs
 * early_console_setup() and compares early_serial_port and the exact register writes. The
 * SetupConsole tests call serial_port_init() themselves and go on to the output side: line ends,
 * waiting for the transmitter, and halting. Setup state is global, so each test resets it before
 * it adds UARTs or a command line.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <fake_pc.h>
#include <fake_uart.h>
#include <setup/early_console.h>
#include <setup/setup.h>
#include <setup/setup_console.h>

#include "setup_test_support.h"

namespace {

struct console_case {
    const char *cmdline;
    uint32_t port;        // 0: no console
    // 115200 divided by the baud rate and held between 1 and 0xFFFF: 57600 gives 2, 9600 gives 12,
    // 230400 would give 0 and becomes 1, and 1 baud would give 115200 and becomes 0xFFFF.
    uint16_t divisor;
};
// Printed as its command line in test listings, not as its bytes.
inline void PrintTo(const console_case &c, std::ostream *os) { *os << '"' << c.cmdline << '"'; }

// Where both options are present, a serial earlyprintk wins, and an empty or vga one leaves the
// choice to console. The eight registers must fit below 0x10000: 0xFFF8 + 7 is 0xFFFF and just
// fits, 0xFFF9 + 7 does not.
const console_case console_cases[] = {
    {"earlyprintk=serial,ttyS1,57600", 0x2F8, 2},
    {"earlyprintk=ttyS0", 0x3F8, 12},
    {"earlyprintk=serial", 0x3F8, 12},
    {"earlyprintk=serial,0x2f8,38400", 0x2F8, 3},
    {"earlyprintk=serial,115200", 0x3F8, 1},
    {"earlyprintk=serial,ttyS", 0x3F8, 12},              // ends right after "ttyS"
    {"earlyprintk=serial,0x0,19200", 0x3F8, 12},        // port 0: the default port, and the rate is read at "0x0"
    {"earlyprintk=serial,0xzz", 0x3F8, 12},
    {"earlyprintk=serial,ttyS0,0", 0x3F8, 12},          // baud 0: 9600
    {"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},      // faster than the clock: divisor 1
    {"earlyprintk=serial,ttyS0,1", 0x3F8, 0xFFFF},      // slower than 16 bits allow
    {"earlyprintk=serial,0xfff9", 0, 0},                // registers past port 0xFFFF
    {"earlyprintk=serial,0x103f8", 0, 0},               // not a 16-bit port at all
    {"earlyprintk=serial,0xfff8,9600", 0xFFF8, 12},
    {"earlyprintk=vga earlyprintk=serial,ttyS1", 0x2F8, 12},   // the last one decides
    {"earlyprintk=serial,ttyS1 earlyprintk=vga", 0, 0},
    {"earlyprintk= console=uart,io,0x3e8,19200", 0x3E8, 6},     // empty value ignored
    {"earlyprintk=vga console=uart8250,io,0x3e8,19200n8", 0x3E8, 6},
    {"console=uart,io,0x2f8,0", 0x2F8, 12},
    {"console=uart,io,0x2f8,x", 0x2F8, 12},
    {"console=uart8250,io,0", 0, 0},
    {"console=uart8250,io,0x10000,9600", 0, 0},
    {"console=ttyS0,9600", 0, 0},
    {"console=uart,io,0x3f8,9600 console=tty0", 0, 0},  // only the last is examined
    {"earlyprintk=serial,ttyS1 console=uart,io,0x3e8,9600", 0x2F8, 12},
    {"quiet", 0, 0},
};

class EarlyConsole : public ::testing::TestWithParam<console_case> {
protected:
    void SetUp() override
    {
        setup_test::reset_setup();
        // The test picks its UART by position in this list, so the order here and the indices
        // there must agree.
        for (uint16_t base : {0x3F8, 0x2F8, 0x3E8, 0xFFF8})
            uarts.push_back(std::make_unique<fake::uart_8250>(base));
    }

    // Held by pointer, so the fakes keep their addresses while the vector grows.
    std::vector<std::unique_ptr<fake::uart_8250>> uarts;
};

TEST_P(EarlyConsole, ProgramsTheNamedUart)
{
    const console_case &c = GetParam();
    setup_test::set_command_line(c.cmdline);
    early_console_setup();
    EXPECT_EQ(early_serial_port, c.port);
    for (auto &u : uarts) {
        // Any port that is not one of the first three selects the last UART, 0xFFF8. A row with a
        // new port needs a UART in the fixture and a branch here.
        bool chosen = c.port != 0 && u.get() == uarts[c.port == 0x3F8   ? 0
                                                      : c.port == 0x2F8 ? 1
                                                      : c.port == 0x3E8 ? 2
                                                                        : 3]
                                                      .get();
        if (!chosen) {
            // The ports that were not chosen must not be written at all, not even to probe them.
            EXPECT_TRUE(u->writes.empty());
            continue;
        }
        EXPECT_EQ(u->divisor, c.divisor);
        using w = fake::uart_8250::register_write;
        // Pairs of register offset and value. Offsets 0 and 1 hold the divisor only while bit 7 of
        // register 3 is set, so 0x83 goes before the two halves and 0x03 after them; the earlier
        // write to offset 1 turns interrupts off. A divisor of 12 goes out as 12, then 0.
        std::vector<w> expected = {{3, 0x03}, {1, 0x00}, {2, 0x00}, {4, 0x03},
                                   {3, 0x83}, {0, uint8_t(c.divisor)}, {1, uint8_t(c.divisor >> 8)},
                                   {3, 0x03}};
        EXPECT_EQ(u->writes, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyConsole, ::testing::ValuesIn(console_cases));

TEST(EarlyConsoleReadBack, ConsoleWithoutBaudKeepsTheUartsRate)
{
    setup_test::reset_setup();
    fake::uart_8250 uart(0x2F8);
    // Differs from the default of 12, so a 1 afterwards can only come from reading the latch back.
    uart.divisor = 1;
    setup_test::set_command_line("console=uart,io,0x2f8");
    early_console_setup();
    EXPECT_EQ(early_serial_port, 0x2F8u);
    EXPECT_EQ(uart.divisor, 1);
    // A latch holding 0 gives the default rate, not a division by zero.
    setup_test::reset_setup();
    fake::uart_8250 blank(0x2F8);
    setup_test::set_command_line("console=uart,io,0x2f8");
    early_console_setup();
    EXPECT_EQ(blank.divisor, 12);
}

TEST(EarlyConsoleReach, NoCommandLineOrOneAbove1MiBGivesNoConsole)
{
    // 0 stands for no command line, and 0x100000 is the first address out of reach.
    for (uint32_t address : {0u, 0x100000u}) {
        setup_test::reset_setup();
        fake::uart_8250 uart(0x3F8);
        boot_params.hdr.cmd_line_ptr = address;
        early_console_setup();
        EXPECT_EQ(early_serial_port, 0u);
        // The log is empty, so the decision falls before any port is touched.
        EXPECT_TRUE(fake::port_log().empty());
    }
}

class SetupConsole : public ::testing::Test {
protected:
    void SetUp() override { setup_test::reset_setup(); }
};

TEST_F(SetupConsole, NewlineGoesOutAsCrLfOnScreenAndSerial)
{
    fake::uart_8250 uart(0x3F8);
    serial_port_init(0x3F8, 115200);
    setup_puts("a\nb");
    EXPECT_EQ(fake::pc().teletype, "a\r\nb");
    EXPECT_EQ(uart.transmitted, "a\r\nb");
    // The last call is the one for 'b': function 0x0E in AH with 0x62 in AL. The line feed and its
    // carriage return came in calls of their own.
    const fake::bios_call_record &last = fake::pc().bios_log.back();
    EXPECT_EQ(last.number, 0x10);
    EXPECT_EQ(last.in.ax, 0x0E62);
    EXPECT_EQ(last.in.bx, 0x0007);
    EXPECT_EQ(last.in.cx, 1);
}

TEST_F(SetupConsole, WithoutSerialPortOnlyTheScreen)
{
    setup_puts("x");
    EXPECT_EQ(fake::pc().teletype, "x");
    EXPECT_TRUE(fake::port_log().empty());
}

TEST_F(SetupConsole, DeadUartCostsAtMost65535StatusReadsPerCharacter)
{
    fake::uart_8250 uart(0x3F8);
    serial_port_init(0x3F8, 9600);
    uart.never_ready = true;
    setup_puts("ab");
    // The limit holds for each character: two of them cost 2 * 65535 status reads, with one pause
    // fewer than reads in each wait.
    EXPECT_EQ(uart.line_status_reads, 2u * 0xFFFF);
    EXPECT_EQ(fake::cpu_relax_count(), 2u * 0xFFFE) << "a pause before each repeated read";
    EXPECT_EQ(uart.transmitted, "ab") << "written when the wait ran out";
}

TEST_F(SetupConsole, BusyUartIsWaitedFor)
{
    fake::uart_8250 uart(0x3F8);
    serial_port_init(0x3F8, 9600);
    uart.busy_reads_per_byte = 3;
    setup_puts("a");
    // Three busy answers and then the ready one; the wait ends there and does not use up its
    // limit.
    EXPECT_EQ(uart.line_status_reads, 4u);
    EXPECT_EQ(uart.transmitted, "a");
}

TEST_F(SetupConsole, HaltStops)
{
    // The fake ends the halt with an exception, which lets the test get out of it.
    EXPECT_THROW(setup_halt(), fake::halted);
}

} // namespace
