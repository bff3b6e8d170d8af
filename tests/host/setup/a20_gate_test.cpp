#include <ostream>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fake_a20.h>
#include <fake_pc.h>
#include <setup/a20_gate.h>

namespace {

// Counts port-0x80 delays; lets a gate open a given number of delays after
// the BIOS was asked (a slow BIOS method).
struct delay_port : fake::port_device {
    uint64_t writes = 0;
    uint64_t open_at = 0;   // 0: never
    delay_port() { fake::attach_ports(0x80, 1, this); }
    uint8_t read(uint16_t) override { return 0xFF; }
    void write(uint16_t, uint8_t) override
    {
        if (++writes == open_at)
            fake::pc().a20_open = true;
    }
};

// What the A20 code did, in order: BIOS calls, 8042 commands and data
// bytes, dropped 8042 output, port 0x92; repeats written as "*n". Status
// reads of 0x64 and delays are counted, not listed.
std::string method_trace(const std::vector<size_t> &bios_positions)
{
    std::vector<std::string> tokens;
    size_t next_bios = 0;
    const auto &log = fake::port_log();
    for (size_t i = 0; i <= log.size(); i++) {
        while (next_bios < bios_positions.size() && bios_positions[next_bios] == i) {
            tokens.push_back("bios");
            next_bios++;
        }
        if (i == log.size())
            break;
        const fake::port_access &a = log[i];
        char text[16] = "";
        if (a.port == 0x64 && a.is_write)
            snprintf(text, sizeof text, "cmd:%02X", a.value);
        else if (a.port == 0x60 && a.is_write)
            snprintf(text, sizeof text, "data:%02X", a.value);
        else if (a.port == 0x60)
            snprintf(text, sizeof text, "drop");
        else if (a.port == 0x92 && a.is_write)
            snprintf(text, sizeof text, "92w:%02X", a.value);
        else if (a.port == 0x92)
            snprintf(text, sizeof text, "92r");
        if (text[0])
            tokens.push_back(text);
    }
    std::string trace;
    for (size_t i = 0; i < tokens.size();) {
        size_t run = 1;
        while (i + run < tokens.size() && tokens[i + run] == tokens[i])
            run++;
        if (!trace.empty())
            trace += ' ';
        trace += tokens[i];
        if (run > 1)
            trace += "*" + std::to_string(run);
        i += run;
    }
    return trace;
}

uint64_t count_port_reads(uint16_t port)
{
    uint64_t n = 0;
    for (const fake::port_access &a : fake::port_log())
        n += a.port == port && !a.is_write;
    return n;
}

enum class bios_a20 { ignores, opens, opens_slowly, opens_on_second_call };

struct a20_case {
    const char *name;
    bool open_at_start;
    bios_a20 bios;
    bool kbc_present;
    bool kbc_drives_a20;
    bool kbc_busy_forever;
    std::vector<uint8_t> kbc_output;   // bytes the 8042 holds at the start
    bool port_a_drives_a20;
    uint8_t port_a_initial;
    int32_t result;
    const char *trace;
    uint64_t status_reads;             // of port 0x64
};
// Printed as its name in test listings, not as its bytes.
inline void PrintTo(const a20_case &c, std::ostream *os) { *os << c.name; }

// Slow BIOS: the gate opens 40 delays after INT 15h AX=2401h, i.e. after
// the short probe that follows it (32) and within the next drain and probe.
constexpr uint64_t slow_bios_delays = 40;

const a20_case a20_cases[] = {
    {"AlreadyOpenTouchesNothing", true, bios_a20::ignores, true, true, false, {}, true, 0, 0, "", 0},
    {"BiosOpens", false, bios_a20::opens, true, true, false, {}, true, 0, 0, "bios", 0},
    {"SlowBiosFoundByTheProbeAfterTheDrain", false, bios_a20::opens_slowly, true, false, false, {}, false, 0,
     0, "bios", 1},
    {"BiosOpensOnALaterAttempt", false, bios_a20::opens_on_second_call, false, false, false, {}, false, 0, 0,
     "bios drop*31 92r 92w:02 bios", 32},
    {"KeyboardControllerOpens", false, bios_a20::ignores, true, true, false, {}, true, 0, 0,
     "bios cmd:D1 data:DF cmd:FF", 5},
    {"PendingOutputByteIsDroppedFirst", false, bios_a20::ignores, true, true, false, {0xFA}, true, 0, 0,
     "bios drop cmd:D1 data:DF cmd:FF", 6},
    {"KeyboardControllerNotWiredThenFastGate", false, bios_a20::ignores, true, false, false, {}, true, 0x09, 0,
     "bios cmd:D1 data:DF cmd:FF 92r 92w:0A", 5},
    {"NoKeyboardControllerGoesToTheFastGate", false, bios_a20::ignores, false, false, false, {}, true, 0x00,
     0, "bios drop*31 92r 92w:02", 32},
    {"StuckKeyboardControllerGoesToTheFastGate", false, bios_a20::ignores, true, false, true, {}, true, 0x00,
     0, "bios 92r 92w:02", 100000},
};

class A20Gate : public ::testing::TestWithParam<a20_case> {
protected:
    void SetUp() override { fake::reset_pc(); }
};

TEST_P(A20Gate, MethodsInOrder)
{
    const a20_case &c = GetParam();
    fake::pc().a20_open = c.open_at_start;
    delay_port delays;
    std::unique_ptr<fake::keyboard_controller> kbc;
    if (c.kbc_present) {
        kbc = std::make_unique<fake::keyboard_controller>();
        kbc->drives_a20 = c.kbc_drives_a20;
        kbc->busy_forever = c.kbc_busy_forever;
        kbc->output.assign(c.kbc_output.begin(), c.kbc_output.end());
    }
    fake::system_control_port_a port_a;
    port_a.drives_a20 = c.port_a_drives_a20;
    port_a.value = c.port_a_initial;

    std::vector<size_t> bios_positions;
    int bios_a20_calls = 0;
    fake::pc().bios[0x15] = [&](bios_registers &r) {
        if (r.ax != 0x2401)
            return;
        bios_positions.push_back(fake::port_log().size());
        bios_a20_calls++;
        if (c.bios == bios_a20::opens || (c.bios == bios_a20::opens_on_second_call && bios_a20_calls == 2))
            fake::pc().a20_open = true;
        if (c.bios == bios_a20::opens_slowly)
            delays.open_at = delays.writes + slow_bios_delays;
    };
    // Interrupt vector 0x80, which the probe borrows.
    fake::pc().memory[0x200] = 0x78;
    fake::pc().memory[0x201] = 0x56;
    fake::pc().memory[0x202] = 0x34;
    fake::pc().memory[0x203] = 0x12;

    EXPECT_EQ(open_a20_gate(), c.result);
    EXPECT_EQ(method_trace(bios_positions), c.trace);
    EXPECT_EQ(count_port_reads(0x64), c.status_reads);
    if (kbc) {
        EXPECT_EQ(kbc->dropped, c.kbc_output);
    }
    EXPECT_EQ(fake::pc().memory[0x200], 0x78);
    EXPECT_EQ(fake::pc().memory[0x201], 0x56);
    EXPECT_EQ(fake::pc().memory[0x202], 0x34);
    EXPECT_EQ(fake::pc().memory[0x203], 0x12);
    for (const fake::bios_call_record &call : fake::pc().bios_log) {
        EXPECT_EQ(call.number, 0x15);
        EXPECT_EQ(call.in.eflags, eflags_carry);   // a fresh block
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, A20Gate, ::testing::ValuesIn(a20_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing opens the gate: no keyboard controller, a port 0x92 that is not
// wired, a BIOS that does nothing. Every attempt ends in the fast gate's
// long probe, so this runs half a billion probe steps.
TEST(A20GateFailure, GivesUpAfter255Attempts)
{
    fake::reset_pc();
    fake::pc().a20_open = false;
    fake::count_port_instead_of_logging(0x80);
    fake::system_control_port_a port_a;
    port_a.drives_a20 = false;

    EXPECT_EQ(open_a20_gate(), -1);
    EXPECT_EQ(fake::pc().bios_log.size(), a20_attempts);
    EXPECT_EQ(count_port_reads(0x64), 32u * a20_attempts);
    EXPECT_EQ(count_port_reads(0x92), a20_attempts);
    // Per attempt: three short probes, the 32 readings of the drain with a
    // delay before each and before 31 dropped bytes, one long probe.
    EXPECT_EQ(fake::counted_port_accesses(), uint64_t(3 * a20_short_probe + 63 + a20_long_probe) * a20_attempts);
}

TEST(A20Probe, ClosedGateRunsEveryIterationAndRestoresTheVector)
{
    fake::reset_pc();
    fake::pc().a20_open = false;
    delay_port delays;
    fake::pc().memory[0x200] = 0xFF;   // the count wraps through 0 in the first step
    fake::pc().memory[0x201] = 0xFF;
    fake::pc().memory[0x202] = 0xFF;
    fake::pc().memory[0x203] = 0xFF;
    EXPECT_FALSE(a20_probe(a20_long_probe));
    EXPECT_EQ(delays.writes, a20_long_probe);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(fake::pc().memory[0x200 + i], 0xFF);
}

TEST(A20Probe, OpenGateAnswersAtTheFirstDifference)
{
    fake::reset_pc();
    delay_port delays;
    // Open, but 0x100200 happens to hold what 0x200 will hold after the
    // first step: only the second step tells.
    fake::pc().memory[0x100200] = 1;
    EXPECT_TRUE(a20_probe(a20_short_probe));
    EXPECT_EQ(delays.writes, 2u);
    EXPECT_EQ(fake::pc().memory[0x200], 0);
}

} // namespace
