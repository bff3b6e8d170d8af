/*
 * Checks the setup's formatted output, mostly through a table whose rows pair a formatting lambda
 * with the text it must give. One parameterised test runs a row and compares both the text and the
 * returned count. Separate tests cover what a row cannot show: counts stored through pointers, the
 * number formatter called directly, and output through the console.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <string>

#include <fake_pc.h>
#include <setup/setup_printf.h>

// The table feeds the engine odd formats on purpose.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

struct format_case {
    const char *name;
    // A plain function pointer, so the FORMAT lambdas must capture nothing. The return value
    // carries the text, and the count comes back through the second argument.
    std::string (*run)(char *buffer, int *count);
    const char *expected;
};
// Printed as its name in test listings, not as its bytes.
inline void PrintTo(const format_case &c, std::ostream *os) { *os << c.name; }

// Each case formats into a buffer with setup_sprintf.
#define FORMAT(...) [](char *b, int *n) { *n = setup_sprintf(b, __VA_ARGS__); return std::string(b); }

// Widths include sign and prefix: %#08x of 0x1f gives 0x plus six digits. %hu keeps the low 16
// bits, so 0x12345 becomes 0x2345 = 9029. A negative star width means left-justified.
const format_case format_cases[] = {
    {"zero padding keeps the sign first", FORMAT("%05d", -42), "-0042"},
    {"left-justified", FORMAT("%-5d|", -42), "-42  |"},
    {"show plus", FORMAT("%+d", 5), "+5"},
    {"space for sign", FORMAT("% d", 5), " 5"},
    {"alternate hex of 0", FORMAT("%#x", 0), "0x0"},
    {"alternate octal of 0", FORMAT("%#o", 0), "00"},
    {"alternate capital hex", FORMAT("%#X", 0xabc), "0XABC"},
    {"alternate hex within width", FORMAT("%#08x", 0x1f), "0x00001f"},
    {"pointer without width", FORMAT("%p", reinterpret_cast<void *>(0x1234)), "00001234"},
    {"pointer with width", FORMAT("%6p|", reinterpret_cast<void *>(0x1234)), "  1234|"},
    {"short, signed", FORMAT("%hd", 0xFFFF), "-1"},
    {"short, unsigned", FORMAT("%hu", 0x12345), "9029"},
    {"long is 32 bits", FORMAT("%lx %Lu", 0xDEADBEEFu, 7u), "deadbeef 7"},
    {"string width and precision", FORMAT("%5.3s", "abcdefg"), "  abc"},
    {"string left-justified", FORMAT("%-4s|", "ab"), "ab  |"},
    {"star width, negative", FORMAT("%*d|", -6, 7), "7     |"},
    {"star precision, negative is 0", FORMAT("%.*d", -3, 7), "7"},
    {"precision pads with zeros", FORMAT("%.4d %6.3x", 42, 0xa), "0042    00a"},
    {"precision 0 on 0", FORMAT("%.0d", 0), "0"},
    {"precision dot alone", FORMAT("%.d", 5), "5"},
    {"most negative", FORMAT("%d %i", int32_t(0x80000000), -1), "-2147483648 -1"},
    {"unsigned full range", FORMAT("%u %o", 0xFFFFFFFFu, 8u), "4294967295 10"},
    {"character with width", FORMAT("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
    {"percent", FORMAT("100%%"), "100%"},
    {"unknown conversion", FORMAT("%q"), "%q"},
    {"bare percent at the end", FORMAT("a%"), "a%"},
    {"format ends after flags and width", FORMAT("a%-5"), "a%"},
    {"the menu line", FORMAT("%c %03X %4dx%-7s %-6s", 'a', 0x301, 640, "480", "VESA"),
     "a 301  640x480     VESA  "},
};

class SetupPrintf : public ::testing::TestWithParam<format_case> {
protected:
    void SetUp() override { fake::reset_pc(); }
};

TEST_P(SetupPrintf, FormatsAsTheTableSays)
{
    char buffer[128];
    // Starts at a value no text length can equal, so a count that is never stored fails the test.
    int count = -1;
    std::string text = GetParam().run(buffer, &count);
    EXPECT_EQ(text, GetParam().expected);
    EXPECT_EQ(count, static_cast<int>(text.size())) << "the count leaves out the NUL";
}

INSTANTIATE_TEST_SUITE_P(Table, SetupPrintf, ::testing::ValuesIn(format_cases),
                         [](const auto &info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so
                             // "short, signed" becomes short__signed. Names must still differ
                             // after this replacement.
                             for (const char *p = info.param.name; *p; p++)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(SetupPrintfCount, ConversionNStoresTheCountSoFar)
{
    char buffer[32];
    int first = -1, second = -1;
    // The counts are 2 after "ab", 4 after "cd" and 5 with the final mark; the conversions
    // themselves print nothing.
    EXPECT_EQ(setup_sprintf(buffer, "ab%ncd%ln!", &first, &second), 5);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 4);
    EXPECT_STREQ(buffer, "abcd!");
}

TEST(FormatNumber, BasesOutsideTwoToSixteenWriteNothing)
{
    char buffer[8] = "xxxxxxx";
    // The result points just past the last character written: the start itself for bases 17 and 1,
    // three further for 5 in base 2.
    EXPECT_EQ(format_number(buffer, 5, 17, 4, -1, 0), buffer);
    EXPECT_EQ(format_number(buffer, 5, 1, 4, -1, 0), buffer);
    EXPECT_EQ(format_number(buffer, 5, 2, -1, -1, 0), buffer + 3);
    EXPECT_EQ(std::string(buffer, 3), "101");
}

TEST(SetupPrintfOutput, WritesThroughTheConsoleWithCrLf)
{
    fake::reset_pc();
    // The count is taken before newline translation: 4 characters are formatted, but 5 reach the
    // screen.
    EXPECT_EQ(setup_printf("%s=%d\n", "x", 3), 4);
    EXPECT_EQ(fake::pc().teletype, "x=3\r\n");
}

} // namespace
