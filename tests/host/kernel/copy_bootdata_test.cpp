// copy_bootdata: the kernel's copy of the record and the command line.
#include <gtest/gtest.h>

#include <string.h>

#include "early_phys_window_fake.h"
#include "setup.h"

namespace {

class CopyBootdata : public ::testing::Test {
protected:
    alignas(16) uint8_t record[4096] = {};
    char line[COMMAND_LINE_SIZE + 64] = {};

    struct boot_params &bp() { return *reinterpret_cast<struct boot_params *>(record); }

    void SetUp() override
    {
        memset(&boot_params, 0xEE, sizeof(boot_params));
        memset(boot_command_line, 0xEE, sizeof(boot_command_line));
        for (unsigned i = 0; i < sizeof(record); i++)
            record[i] = static_cast<uint8_t>(i * 7 + 1);
        bp().sentinel = 0;
        phys_window_requests.clear();
    }

    void point_command_line_at(const void *p)
    {
        uint64_t address = reinterpret_cast<uintptr_t>(p);
        bp().hdr.cmd_line_ptr = static_cast<uint32_t>(address);
        bp().ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
    }

    uint64_t record_address() { return reinterpret_cast<uintptr_t>(record); }
};

// With sentinel 0 the copy is the record byte for byte, and the command line
// is found through both halves of its address (host pointers have a high half).
TEST_F(CopyBootdata, CopiesRecordAndCommandLineFromSplitAddress)
{
    strcpy(line, "root=/dev/sda1 console=ttyS0");
    point_command_line_at(line);
    ASSERT_NE(bp().ext_cmd_line_ptr, 0u);

    copy_bootdata(record_address());

    EXPECT_EQ(memcmp(&boot_params, record, sizeof(record)), 0);
    EXPECT_STREQ(boot_command_line, "root=/dev/sda1 console=ttyS0");
    ASSERT_EQ(phys_window_requests.size(), 2u);
    EXPECT_EQ(phys_window_requests[0].address, record_address());
    EXPECT_EQ(phys_window_requests[0].length, 4096u);
    EXPECT_EQ(phys_window_requests[1].length, COMMAND_LINE_SIZE);
}

// 2048 bytes are taken whatever the NUL says, and no more: a command line of
// 2047 characters arrives whole with its NUL.
TEST_F(CopyBootdata, CopiesExactly2048BytesWithoutLookingForTheNul)
{
    memset(line, 'x', sizeof(line));
    line[3] = 0;
    line[COMMAND_LINE_SIZE - 1] = 0;
    line[COMMAND_LINE_SIZE] = 'Z';
    point_command_line_at(line);

    copy_bootdata(record_address());

    EXPECT_EQ(memcmp(boot_command_line, line, COMMAND_LINE_SIZE), 0);
    EXPECT_EQ(boot_command_line[4], 'x');
    EXPECT_EQ(strlen(boot_command_line + 4), COMMAND_LINE_SIZE - 5);
}

// A non-zero sentinel: the copy loses exactly the five untrusted ranges, the
// record itself stays as it was, and a command-line address whose high half
// was in a cleared range (here the low half is 0 too) means no command line.
TEST_F(CopyBootdata, SentinelRepairsTheCopyOnly)
{
    bp().sentinel = 0xFF;
    bp().hdr.cmd_line_ptr = 0;
    bp().ext_cmd_line_ptr = 0x12345678;
    uint8_t before[4096];
    memcpy(before, record, sizeof(record));

    copy_bootdata(record_address());

    EXPECT_EQ(memcmp(record, before, sizeof(record)), 0);
    const uint8_t *copy = reinterpret_cast<const uint8_t *>(&boot_params);
    bool cleared[4096] = {};
    for (const boot_params_range &r : unreliable_boot_params_ranges)
        for (unsigned i = 0; i < r.length; i++)
            cleared[r.start + i] = true;
    for (unsigned i = 0; i < sizeof(record); i++)
        ASSERT_EQ(copy[i], cleared[i] ? 0 : record[i]) << "offset " << i;
    EXPECT_EQ(boot_params.sentinel, 0);
    EXPECT_EQ(phys_window_requests.size(), 1u);
    EXPECT_EQ(static_cast<uint8_t>(boot_command_line[0]), 0xEE);
}

} // namespace
