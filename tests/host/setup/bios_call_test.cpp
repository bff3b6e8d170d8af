/*
 * Checks the register block that goes to BIOS calls: that its narrow registers share storage with
 * the 32-bit fields, and what the init function leaves in it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <fake_pc.h>
#include <setup/bios_call.h>

namespace {

class BiosCall : public ::testing::Test {
protected:
    void SetUp() override { fake::reset_pc(); }
};

TEST_F(BiosCall, NarrowRegistersOverlayTheLowBytesOfTheirField)
{
    bios_registers r;
    std::memset(&r, 0, sizeof r);
    r.eax = 0x12345678;
    EXPECT_EQ(r.ax, 0x5678);
    EXPECT_EQ(r.al, 0x78);
    EXPECT_EQ(r.ah, 0x56);
    r.bh = 0xAB;
    r.dl = 0xCD;
    r.ch = 0xEF;
    EXPECT_EQ(r.ebx, 0xAB00u);
    EXPECT_EQ(r.edx, 0xCDu);
    EXPECT_EQ(r.ecx, 0xEF00u);
}

TEST_F(BiosCall, FreshBlockIsZeroButCarryAndSegments)
{
    fake::pc().fs = 0x1234;
    fake::pc().gs = 0x5678;
    bios_registers r;
    // Starts from a nonzero pattern, so a byte that the init leaves alone fails the memcmp of the
    // whole block.
    std::memset(&r, 0xA5, sizeof r);
    bios_registers_init(&r);

    bios_registers expected;
    std::memset(&expected, 0, sizeof expected);
    expected.eflags = 1;
    expected.ds = fake::setup_segment;
    expected.es = fake::setup_segment;
    expected.fs = 0x1234;
    expected.gs = 0x5678;
    EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0);
}

} // namespace
