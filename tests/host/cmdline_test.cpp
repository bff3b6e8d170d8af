// Number parsing and the command-line option search.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "decompressor/cmdline.h"
#include "decompressor/globals.h"
#include "test_support.h"

namespace {

struct number_case {
    const char *text;
    uint32_t base;
    uint64_t value;
    int used;   // characters consumed
};

TEST(ParseNumber, Cases)
{
    const number_case cases[] = {
        {"0x1f", 0, 31, 4},
        {"0X1F,", 0, 31, 4},
        {"0x", 0, 0, 1},          // no hex digit after the x: octal 0
        {"0xg", 0, 0, 1},
        {"0xg", 16, 0, 2},        // base 16 given: "0x" skipped whatever follows
        {"1f", 16, 31, 2},
        {"019", 0, 1, 2},         // octal stops at the 9
        {"777", 8, 511, 3},
        {"115200n8", 0, 115200, 6},
        {"12ab", 10, 12, 2},
        {"-5", 0, 0, 0},          // no sign
        {" 5", 0, 0, 0},          // no leading whitespace
        {"", 0, 0, 0},
        {"18446744073709551617", 10, 1, 20},   // wraps modulo 2^64
        {"101", 2, 5, 3},
    };
    for (const number_case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(boot::parse_number(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(end - c.text, c.used) << '"' << c.text << "\" base " << c.base;
    }
    EXPECT_EQ(boot::parse_number("42", nullptr, 0), 42u);   // no end pointer wanted
}

struct option_case {
    const char *cmd_line;
    const char *option;
    int32_t size;
    int32_t result;
    const char *value;
};

uint64_t address_of(const char *s) { return reinterpret_cast<uintptr_t>(s); }

TEST(FindOptionValue, Cases)
{
    const option_case cases[] = {
        {"root=/dev/sda1 console=ttyS0,9600", "console", 64, 10, "ttyS0,9600"},
        {"root=/dev/sda1 console=ttyS0,9600", "console", 4, 10, "tty"},     // cut, full length
        {"earlyprintk=serial earlyprintk=ttyS1", "earlyprintk", 32, 5, "ttyS1"},   // last wins
        {"earlyprintk=ttyS1 earlyprintk=", "earlyprintk", 32, 0, ""},
        {"earlyprintk serial", "earlyprintk", 32, -1, ""},   // not a value option
        {"xconsole=ttyS0", "console", 32, -1, ""},           // only at a word's start
        {"consoles=ttyS0", "console", 32, -1, ""},           // "=" right after the name
        {"a\tconsole=x\ty", "console", 32, 1, "x"},          // a tab separates
        {"a\xA0" "console=x", "console", 32, -1, ""},        // 0xA0 is a word character
        {"console=\xA0\xA1 b", "console", 32, 2, "\xA0\xA1"},
        {"  console=a=b  ", "console", 32, 3, "a=b"},
        {"", "console", 32, -1, ""},
    };
    for (const option_case &c : cases) {
        char buffer[80];
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(boot::find_option_value(address_of(c.cmd_line), c.option, buffer, c.size), c.result)
            << c.cmd_line;
        EXPECT_STREQ(buffer, c.value) << c.cmd_line;
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer for " << c.cmd_line;
    }
}

TEST(FindOptionValue, NoCommandLineOrNoRoomLeavesTheBufferAlone)
{
    char buffer[8] = "keep";
    EXPECT_EQ(boot::find_option_value(0, "console", buffer, sizeof(buffer)), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(boot::find_option_value(address_of("console=ttyS0"), "console", buffer, 0), 5);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(boot::find_option_value(address_of("console=ttyS0"), "console", buffer, -4), 5);
    EXPECT_STREQ(buffer, "keep");
}

TEST(FindOptionValue, ReadsAtMostA64KiBWindowFromTheAddressRoundedDownTo16)
{
    // An unterminated command line starting at an address ending in 0xF:
    // 65,521 bytes are read, so a value that straddles the window's end is
    // cut there, and nothing past it is touched (the next page is not mapped).
    test::low_memory memory(0x11000, 0x1000);
    ASSERT_TRUE(memory.ok());
    ASSERT_EQ(mprotect(memory.data() + 0x10000, 0x1000, PROT_NONE), 0);
    char *window = reinterpret_cast<char *>(memory.data());
    std::memset(window, 'a', 0x10000);
    char *cmd_line = window + 0xF;
    const char tail[] = " opt=123456789";
    std::memcpy(window + 0x10000 - 8, tail, 8);   // " opt=123" is inside, "456789" past the end

    char buffer[16];
    EXPECT_EQ(boot::find_option_value(address_of(cmd_line), "opt", buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "123");
}

TEST(FindBootOptionValue, UsesBothHalvesOfTheCommandLineAddress)
{
    test::reset_decompressor_state();
    // The host string lies above 4 GiB, so both halves matter.
    static const char cmd_line[] = "quiet console=uart,io,0x3f8";
    ASSERT_GT(address_of(cmd_line), 0xFFFFFFFFull);
    boot_params bp{};
    test::set_cmd_line(bp, cmd_line);
    boot::boot_params_ptr() = &bp;
    char buffer[64];
    EXPECT_EQ(boot::find_boot_option_value("console", buffer, sizeof(buffer)), 13);
    EXPECT_STREQ(buffer, "uart,io,0x3f8");

    bp.hdr.cmd_line_ptr = 0;
    bp.ext_cmd_line_ptr = 0;
    EXPECT_EQ(boot::find_boot_option_value("console", buffer, sizeof(buffer)), -1);
}

} // namespace
