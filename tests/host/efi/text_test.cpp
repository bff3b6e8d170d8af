// Console output, the load-options conversion and "efi=".
#include <cstring>

#include "efi-stub/efi_cmdline.h"
#include "efi-stub/efi_console.h"
#include "efi-stub/efi_services.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;
using fake::efi_calls;

class Console : public BothLayouts {};

TEST_P(Console, AsciiSendsEachCharacterAndACarriageReturnBeforeALineFeed)
{
    const char *message = "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n";
    efi_print_ascii(0, message);
    ASSERT_EQ(std::strlen(message), 62u);
    // The 62 characters include the final line feed. The carriage return put before it makes 63,
    // each sent in a call of its own.
    EXPECT_EQ(efi_calls("OutputString").size(), 63u);
    EXPECT_EQ(fake::efi_console_text(),
              "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    // The interface's address goes first.
    EXPECT_EQ(efi_calls("OutputString")[0].args[0], efi().con_out);

    // Drops the calls logged above, so that the empty string can be shown to make none.
    efi().calls.clear();
    efi_print_ascii(0, "");
    EXPECT_TRUE(efi().calls.empty());
}

TEST_P(Console, Utf16GoesOutAsItIs)
{
    // Holds a backslash and a character outside ASCII, to show that neither is converted on the
    // way out.
    static const char16_t text[] = u"Failed to open file: boot\\\u00e9.img";
    efi_print_utf16(0, text);
    EXPECT_EQ(efi().console, std::u16string(text));
}

EFI_BOTH_LAYOUTS(Console);

// Tests go through convert(), which stages the options in fake memory, attaches them to a loaded
// image and runs the conversion. The length it reports is left in a member for the test to check.
class LoadOptions : public testing::Test {
protected:
    // Load options are read only on the application road: 64-bit firmware.
    void SetUp() override
    {
        fake::efi_reset(true);
        // The converted line is allocated from these 64 pages; NoMemoryGivesNoLine takes them away
        // again.
        fake::efi_add_region(EfiConventionalMemory, efi_test::free_base, 64);
    }
    // The converted line of `units` with LoadOptionsSize `size_bytes`
    // (default: all of them).
    std::string convert(const std::u16string &units, int64_t size_bytes = -1, bool absent = false)
    {
        // Address 0 stands for missing options, while the size passed along still counts the
        // units.
        uint64_t options = absent ? 0 : fake::efi_put_utf16(units);
        // Two bytes per unit without a terminator: u"abc" gives 6. An explicit size can cut a unit
        // or a surrogate pair in half.
        uint32_t size = static_cast<uint32_t>(size_bytes < 0 ? units.size() * 2 : size_bytes);
        uint64_t image = fake::efi_add_loaded_image(0, options, size);
        // A value no conversion yields, so a test can tell whether the length was written at all.
        length = -7;
        uint64_t line = efi_load_options_to_cmdline(0, image, &length);
        if (line == 0)
            return "<none>";
        // The line comes from a page allocation, so it must start on a page boundary.
        EXPECT_EQ(line % 4096, 0u);
        return reinterpret_cast<const char *>(line);
    }
    int32_t length = 0;
};

TEST_F(LoadOptions, ConversionTable)
{
    // The length column counts the terminating NUL, so an empty line has length 1. It can exceed
    // what is written: a surrogate pair is counted as two units of 3 bytes, giving 6 + 1 = 7 for a
    // line of 4 bytes. A lone surrogate becomes U+FFFD, which really takes 3 bytes, as in 1 + 3 +
    // 1 + 1 = 6 for the one between two letters.
    const struct {
        const char *name;
        std::u16string units;
        int64_t size;
        std::string line;
        int32_t length;
    } rows[] = {
        {"empty", u"", -1, "", 1},
        {"size below 2", u"ab", 1, "", 1},
        {"first unit 0", std::u16string(u"\0ab", 3), -1, "", 1},
        {"first unit a line feed", u"\nab", -1, "", 1},
        {"a line feed ends the line", u"console=ttyS0\nrest", -1, "console=ttyS0", 14},
        {"14 characters and a line feed", u"root=/dev/sda1\nmore", -1, "root=/dev/sda1", 15},
        {"odd size drops the last byte", u"abc", 5, "ab", 3},
        {"U+00E9", u"\u00e9", -1, "\xC3\xA9", 3},
        {"U+20AC", u"\u20ac", -1, "\xE2\x82\xAC", 4},
        {"a pair counts 6, writes 4", u"\xD83D\xDE00", -1, "\xF0\x9F\x98\x80", 7},
        {"lone low surrogate", u"a\xDE00" "b", -1, "a\xEF\xBF\xBD" "b", 6},
        {"high surrogate last", u"a\xD83D", -1, "a\xEF\xBF\xBD", 5},
        {"high surrogate cut by the size", u"\xD83D\xDE00", 2, "\xEF\xBF\xBD", 4},
        {"high surrogate before ASCII", u"\xD83Dx", -1, "\xEF\xBF\xBDx", 5},
    };
    for (const auto &row : rows) {
        // Starts each row with a fresh fake, so allocations of earlier rows do not use up the
        // region.
        fake::efi_reset(true);
        fake::efi_add_region(EfiConventionalMemory, efi_test::free_base, 64);
        EXPECT_EQ(convert(row.units, row.size), row.line) << row.name;
        EXPECT_EQ(length, row.length) << row.name;
    }
}

TEST_F(LoadOptions, AbsentOptionsGiveAnEmptyLine)
{
    EXPECT_EQ(convert(u"ignored", -1, true), "");
    EXPECT_EQ(length, 1);
}

TEST_F(LoadOptions, NoMemoryGivesNoLine)
{
    // Removes the region added by SetUp, which leaves nothing to allocate the line from.
    efi().map.clear();
    EXPECT_EQ(convert(u"quiet"), "<none>");
    EXPECT_EQ(length, -7) << "length written only on success";
}

TEST_F(LoadOptions, LineIsLoaderDataInLowMemory)
{
    convert(u"quiet");
    ASSERT_EQ(efi().page_requests.size(), 1u);
    EXPECT_EQ(efi().page_requests[0], efi_test::free_base);
    // "quiet" and its NUL take 6 bytes, which round up to one page.
    EXPECT_EQ(efi_calls("AllocatePages")[0].args[2], 1u);
}

TEST(ScanOptions, Nochunk)
{
    // An item is matched by its beginning, so "nochunkX" counts too, but it must follow "efi="
    // directly or come after a comma. That is why "efi=foo nochunk" has no effect.
    const struct {
        const char *line;
        bool lifted;
    } rows[] = {
        {"efi=nochunk", true},
        {"quiet efi=foo,nochunk", true},
        {"efi=nochunkX", true},
        {"efi=foo nochunk", false},
        {"efi=foo quiet,nochunk", true}, // the items run on past the space
        {"efi=", false},
        {"root=/dev/sda nochunk", false},
        {"", false},
    };
    for (const auto &row : rows) {
        // The chunk size is a global; without this a row that lifts the limit would leak into the
        // next.
        efi_file_read_chunk = 0x100000;
        EXPECT_EQ(efi_scan_options(row.line), EFI_SUCCESS);
        EXPECT_EQ(efi_file_read_chunk, row.lifted ? ~0ull : 0x100000u) << row.line;
    }
    // Puts the limit back for tests that run later in the same process.
    efi_file_read_chunk = 0x100000;
}

} // namespace
