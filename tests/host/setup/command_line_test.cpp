/*
 * Tests the two command line searches, for an option's value and for a bare flag, and the number
 * parser and string compare beside them. The searches take a linear address instead of a pointer,
 * so the tests place the text in the fake machine's memory and pass its address. The other two
 * work on ordinary strings.
 */
#include <gtest/gtest.h>

#include <string>

#include <fake_pc.h>
#include <setup/command_line.h>

namespace {

// A multiple of 16, so the text starts at offset 0 of its segment and has the full 64 KiB window.
constexpr uint32_t cmd_line = 0x20000;

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { fake::reset_pc(); }
};

struct value_case {
    const char *cmdline;
    const char *name;
    // What the function is told, not the real size of the buffer, which is 64 in the table test.
    int32_t size;
    // Full length of the value, even if less was stored, or -1 when the option is absent.
    int32_t result;
    const char *value;
};

const value_case value_cases[] = {
    {"root=/dev/sda1 console=ttyS0,9600", "console", 64, 10, "ttyS0,9600"},
    {"earlyprintk=vga earlyprintk=serial", "earlyprintk", 32, 6, "serial"},  // the last wins
    {"earlyprintk= quiet", "earlyprintk", 32, 0, ""},
    {"earlyprintk=", "earlyprintk", 32, 0, ""},
    {"quiet", "console", 64, -1, ""},
    {"xconsole=a console", "console", 64, -1, ""},        // only at a word's start, only with "="
    {"consoles=a", "console", 64, -1, ""},
    {"a=1\tconsole=b\x01x", "console", 64, 1, "b"},       // control bytes separate words
    {"console=\x80\xff", "console", 64, 2, "\x80\xff"},    // bytes from 0x80 do not
    {"console=0123456789012345678901234567890123456789", "console", 32, 40,
     "0123456789012345678901234567890"},                    // cut to 31, full length returned
    {"console=abc", "console", 1, 3, ""},
};

TEST_F(CommandLine, ValueSearchTable)
{
    for (const value_case &c : value_cases) {
        fake::reset_pc();
        fake::put_string(cmd_line, c.cmdline);
        char buffer[64];
        // Without this fill a missing terminator could go unnoticed. The cases with result -1
        // expect "" as well, so a search that finds nothing must still write the NUL.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(find_option_value(cmd_line, c.name, buffer, c.size), c.result) << c.cmdline;
        EXPECT_STREQ(buffer, c.value) << c.cmdline;
    }
}

TEST_F(CommandLine, ValueSearchWithoutRoomOrAddressWritesNothing)
{
    fake::put_string(cmd_line, "console=abc");
    // With size 0 or -5 there is no room even for a NUL, yet the length 3 is reported. Address 0
    // returns -1 and leaves the buffer alone although it has room.
    char buffer[4] = {'x', 'x', 'x', 0};
    EXPECT_EQ(find_option_value(cmd_line, "console", buffer, 0), 3);
    EXPECT_EQ(find_option_value(cmd_line, "console", buffer, -5), 3);
    EXPECT_EQ(find_option_value(0, "console", buffer, 4), -1);
    EXPECT_STREQ(buffer, "xxx");
}

TEST_F(CommandLine, FlagSearchTable)
{
    const struct {
        const char *cmdline;
        // Position of the word counted from 1, so that 0 can mean not found: in "quiet debug" the
        // word starts at index 6, which gives 7.
        int32_t result;
    } cases[] = {
        {"quiet debug", 7},
        {"debug", 1},
        {"  debug  ", 3},
        {"debugging", 0},
        {"debug=1", 0},
        {"xdebug debug", 8},
        {"", 0},
        {"quiet", 0},
        {"debu", 0},
        {"debu debug", 6},        // a word that ends inside the name leaves the next one be
        {"d\tdebug", 3},
    };
    for (const auto &c : cases) {
        fake::reset_pc();
        fake::put_string(cmd_line, c.cmdline);
        EXPECT_EQ(find_option_flag(cmd_line, "debug"), c.result) << '"' << c.cmdline << '"';
    }
    EXPECT_EQ(find_option_flag(0, "debug"), -1);
    // A word never holds a separator, so a name with one matches nothing.
    fake::reset_pc();
    fake::put_string(cmd_line, "a b");
    EXPECT_EQ(find_option_flag(cmd_line, "a b"), 0);
}

TEST_F(CommandLine, ScanStopsAtTheEndOfItsSegment)
{
    // At 0x2000F the window is FS = 0x2000 from offset 0xF: 65521 bytes,
    // none of them NUL; the word past the window is never read.
    const uint32_t start = 0x2000F;
    memset(fake::pc().memory + start, 'a', 0x10000 - 0xF);
    std::string tail = " debug console=x";
    // The tail lies directly behind the window and begins with a space, so a scan that ran on
    // would find both words.
    memcpy(fake::pc().memory + 0x30000, tail.c_str(), tail.size() + 1);
    fake::pc().memory[start] = ' ';
    char buffer[8];
    EXPECT_EQ(find_option_flag(start, "debug"), 0);
    EXPECT_EQ(find_option_value(start, "console", buffer, sizeof buffer), -1);
    // The same words inside the window are found.
    fake::pc().memory[0x2FFF0] = ' ';
    // The space after the word is needed: the fill of 'a' would otherwise make it a longer word.
    // The NUL is not copied, so the window still has no end of string.
    memcpy(fake::pc().memory + 0x2FFF1, "debug ", 6);
    // 0x2FFF1 - 0x2000F + 1 = 65507, counted from the start of the text and not from the segment.
    EXPECT_EQ(find_option_flag(start, "debug"), 0x2FFF1 - int32_t(start) + 1);
}

TEST(ParseNumber, BasesPrefixesAndEnd)
{
    const struct {
        const char *text;
        // Base 0 picks the base from the prefix, and "0x" counts as one only if a hex digit
        // follows; otherwise the "0" alone is read, as in "0xg" with 1 used. With base 16 the
        // prefix is skipped regardless, so the same text uses 2.
        uint32_t base;
        uint64_t value;
        int used;
    } cases[] = {
        {"0x1F", 0, 0x1F, 4}, {"0X1f,", 0, 0x1F, 4}, {"017", 0, 15, 3},   {"0", 0, 0, 1},
        {"0x", 0, 0, 1},      {"0xg", 0, 0, 1},     {"19a", 0, 19, 2},   {"0x2f8", 16, 0x2f8, 5},
        {"0xg", 16, 0, 2},    {"2f8", 16, 0x2f8, 3}, {"089", 0, 0, 1},   {"-5", 0, 0, 0},
        {" 5", 0, 0, 0},      {"115200n8", 0, 115200, 6},
        {"0x1ffffffffffffffff", 0, 0xffffffffffffffffu, 19},   // wraps in 64 bits
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_number(c.text, &end, c.base), c.value) << c.text;
        // Relies on the call in the line before, which set end; it equals the start when no digit
        // was read.
        EXPECT_EQ(end - c.text, c.used) << c.text;
    }
    EXPECT_EQ(parse_number("42", nullptr, 10), 42u);
}

TEST(SetupStrncmp, SignsAndLimits)
{
    // The limit ends the compare before the comma, so a keyword can be matched at the start of a
    // longer value.
    EXPECT_EQ(setup_strncmp("serial", "serial,x", 6), 0);
    EXPECT_EQ(setup_strncmp("abc", "abd", 3), -1);
    EXPECT_EQ(setup_strncmp("abd", "abc", 3), 1);
    EXPECT_EQ(setup_strncmp("ab", "ab", 10), 0);
    EXPECT_EQ(setup_strncmp("a", "ab", 2), -1);
    // As unsigned bytes 0x80 is 128 and 'a' is 97; a signed char would turn the order round.
    EXPECT_EQ(setup_strncmp("\x80", "a", 1), 1) << "unsigned compare";
    EXPECT_EQ(setup_strncmp("x", "y", 0), 0);
}

} // namespace
