// The sentinel repair of the boot-parameters record.
#include <gtest/gtest.h>

#include <cstring>

#include <asm/bootparam.h>

namespace {

struct byte_range {
    uint32_t start;
    uint32_t end;   // exclusive
};

// The ranges a non-zero sentinel marks as garbage, by offset in the record.
const byte_range cleared_ranges[] = {
    {0x0C0, 0x1C0}, {0x1EB, 0x1F1}, {0x268, 0x290}, {0xCD0, 0xD00}, {0xEEC, 0x1000},
};

// Half-open test: 0x1BF counts as cleared, 0x1C0 does not.
bool in_cleared_range(uint32_t offset)
{
    for (const byte_range &r : cleared_ranges)
        if (offset >= r.start && offset < r.end)
            return true;
    return false;
}

boot_params filled_record(uint8_t sentinel)
{
    boot_params bp;
    uint8_t *b = reinterpret_cast<uint8_t *>(&bp);
    // Bit 7 is set in every byte, so no byte starts out zero and a cleared one always shows; the
    // low bits vary with the offset.
    for (uint32_t i = 0; i < sizeof(bp); i++)
        b[i] = static_cast<uint8_t>(0x80 | (i * 7));
    // Written after the fill, which would otherwise overwrite it.
    bp.sentinel = sentinel;
    return bp;
}

TEST(SentinelRepair, NonZeroSentinelClearsExactlyTheFiveRanges)
{
    // Two values, so that a repair reacting to 0xFF alone would fail.
    for (uint8_t sentinel : {uint8_t(0xFF), uint8_t(0x01)}) {
        boot_params bp = filled_record(sentinel);
        // The repair works in place, so the copy has to be taken first.
        boot_params before = bp;
        clear_unreliable_boot_params(&bp);

        const uint8_t *after = reinterpret_cast<const uint8_t *>(&bp);
        const uint8_t *orig = reinterpret_cast<const uint8_t *>(&before);
        for (uint32_t i = 0; i < sizeof(bp); i++) {
            if (in_cleared_range(i))
                ASSERT_EQ(after[i], 0) << "offset 0x" << std::hex << i;
            else
                ASSERT_EQ(after[i], orig[i]) << "offset 0x" << std::hex << i;
        }
        // The fields the kernel relies on, by name.
        EXPECT_EQ(bp.sentinel, 0);
        EXPECT_EQ(bp.kbd_status, 0);
        EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
        // The last byte of the first range, at 0x1BF; efi_info, compared below, starts right after
        // it at 0x1C0 and must survive.
        EXPECT_EQ(bp.edid_info[127], 0);
        EXPECT_EQ(bp.hdr.cmd_line_ptr, before.hdr.cmd_line_ptr);
        EXPECT_EQ(0, std::memcmp(&bp.efi_info, &before.efi_info, sizeof(bp.efi_info)));
        EXPECT_EQ(bp.e820_entries, before.e820_entries);
        EXPECT_EQ(0, std::memcmp(&bp.screen_info, &before.screen_info, sizeof(bp.screen_info)));
    }
}

TEST(SentinelRepair, ZeroSentinelLeavesTheRecordAlone)
{
    boot_params bp = filled_record(0);
    boot_params before = bp;
    clear_unreliable_boot_params(&bp);
    // Comparing the whole record also covers the five ranges, whose bytes are non-zero here apart
    // from the sentinel.
    EXPECT_EQ(0, std::memcmp(&bp, &before, sizeof(bp)));
}

TEST(SentinelRepair, RepairedRecordFindsTheCommandLineBelow4GiB)
{
    boot_params bp = filled_record(0xFF);
    bp.hdr.cmd_line_ptr = 0x00090000;
    bp.ext_cmd_line_ptr = 0x00000012;
    // The ext field is the high half: 0x12 << 32 | 0x00090000.
    EXPECT_EQ(boot_params_cmd_line(&bp), 0x1200090000ull);
    clear_unreliable_boot_params(&bp);
    // ext_cmd_line_ptr, at 0x0C8, is cleared, while hdr.cmd_line_ptr, at 0x228, lies between two
    // ranges and keeps the low half.
    EXPECT_EQ(boot_params_cmd_line(&bp), 0x00090000ull);
}

} // namespace
