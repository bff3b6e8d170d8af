// Memory and string routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decompressor/string_routines.h"

namespace {

// The buffers hold 128 bytes because the furthest byte read is at 80 + 40 = 120. The factor 37 is
// odd, so all 128 starting bytes differ and one taken from a wrong place shows up. Comparing whole
// buffers also catches writes past count.
TEST(Memcpy, OverlappingDownwardCopyMatchesByteByByteUpward)
{
    // Counts around the word and four-word sizes, and every shift up to past
    // four words: each word must be read before it is overwritten.
    for (uint64_t count = 0; count <= 80; count++) {
        for (uint64_t shift = 1; shift <= 40; shift++) {
            std::vector<uint8_t> ours(128), reference(128);
            for (size_t i = 0; i < ours.size(); i++)
                ours[i] = reference[i] = static_cast<uint8_t>(i * 37 + 1);
            // Going upward is correct here because the source lies above the destination: each
            // byte is read before the loop reaches it as a target.
            for (uint64_t i = 0; i < count; i++)
                reference[i] = reference[i + shift];
            void *result = boot::memcpy(ours.data(), ours.data() + shift, count);
            ASSERT_EQ(result, ours.data());
            ASSERT_EQ(ours, reference) << "count " << count << " shift " << shift;
        }
    }
}

TEST(Memcpy, CopiesExactlyCountBytesAtAnyAlignment)
{
    uint8_t source[32];
    for (int i = 0; i < 32; i++)
        source[i] = static_cast<uint8_t>(0xA0 + i);
    for (uint64_t misalign = 0; misalign < 8; misalign++) {
        uint8_t destination[48];
        std::memset(destination, 0xEE, sizeof(destination));
        // Thirteen bytes are one eight-byte word and five over, so a copy in whole words alone
        // would fail. The copied values 0xA3 to 0xAF never equal the 0xEE filler, which makes a
        // stray write on either side visible.
        boot::memcpy(destination + misalign, source + 3, 13);
        for (uint64_t i = 0; i < sizeof(destination); i++) {
            bool inside = i >= misalign && i < misalign + 13;
            ASSERT_EQ(destination[i], inside ? source[3 + i - misalign] : 0xEE) << i;
        }
    }
}

// Eleven bytes from offset 2 end before offset 13, so bytes 0, 1 and 13 to 15 must keep their 1.
TEST(Memset, FillsCountBytesOnly)
{
    uint8_t b[16];
    std::memset(b, 1, sizeof(b));
    EXPECT_EQ(boot::memset(b + 2, 0x1AB, 11), b + 2);   // the byte value is the low 8 bits
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(b[i], (i >= 2 && i < 13) ? 0xAB : 1) << i;
}

TEST(Memcmp, ReportsOnlyEqualOrNot)
{
    EXPECT_EQ(boot::memcmp("abcd", "abcd", 4), 0);
    EXPECT_EQ(boot::memcmp("abcd", "abce", 4), 1);
    EXPECT_EQ(boot::memcmp("abce", "abcd", 4), 1);   // no order
    // The strings differ in the fourth byte only, which a count of 3 leaves out.
    EXPECT_EQ(boot::memcmp("abcd", "abce", 3), 0);
}

// The result is compared exactly, so boot::strncmp has to return -1, 0 or 1 and not just a value
// of the right sign.
struct strncmp_case {
    const char *a;
    const char *b;
    uint64_t count;
    int expected;
};

TEST(Strncmp, Cases)
{
    const strncmp_case cases[] = {
        {"uart,io,0x3f8", "uart,io,", 8, 0},
        {"ttyS0", "ttyS", 4, 0},
        {"ttyS0", "ttyS", 5, 1},        // '0' against the NUL
        {"ttyS", "ttyS0", 5, -1},
        {"\x80", "A", 1, 1},            // bytes compare unsigned
        {"A", "\x80", 1, -1},
        {"abc", "abc", 100, 0},         // stops at the common NUL
        {"abc", "xyz", 0, 0},
    };
    for (const strncmp_case &c : cases)
        EXPECT_EQ(boot::strncmp(c.a, c.b, c.count), c.expected) << c.a << " / " << c.b << " / " << c.count;
}

TEST(Strlen, CountsBytesBeforeTheNul)
{
    EXPECT_EQ(boot::strlen(""), 0u);
    EXPECT_EQ(boot::strlen("earlyprintk"), 11u);
    // The literal is split because a hex escape would take the b as another digit.
    EXPECT_EQ(boot::strlen("a\xff" "b"), 3u);
}

TEST(Strstr, Cases)
{
    const char *text = "root=/dev/sda1 console=ttyS0";
    EXPECT_EQ(boot::strstr(text, ""), text);
    EXPECT_EQ(boot::strstr(text, "console"), text + 15);
    EXPECT_EQ(boot::strstr(text, "ttyS0"), text + 23);          // at the very end
    EXPECT_EQ(boot::strstr(text, "ttyS0 "), nullptr);
    EXPECT_EQ(boot::strstr("ab", "abc"), nullptr);              // longer than the text
    const char *aab = "aab";
    // The match begins inside a failed attempt: "ab" fails at offset 0 on the second a, and the
    // search must resume at offset 1, not 2.
    EXPECT_EQ(boot::strstr(aab, "ab"), aab + 1);
    EXPECT_EQ(boot::strstr("", "a"), nullptr);
}

} // namespace
