// The service table's fill in both layouts, and the 32-bit status widening.
#include <ostream>
#include <gtest/gtest.h>

#include "fake_efi.h"

namespace {

struct layout_case {
    const char *name;
    bool is_64bit;
};
// Printed as its name in test listings, not as its bytes.
inline void PrintTo(const layout_case &c, std::ostream *os) { *os << c.name; }

class ServiceTableFill : public testing::TestWithParam<layout_case> {};

TEST_P(ServiceTableFill, CopiesEveryEntryFromTheFirmwaresLayout)
{
    fake::efi_reset(GetParam().is_64bit);
    namespace bs = efi_boot_services_members;
    efi_service_table *t = efi_services();
    uint64_t b = fake::efi().boot_services;
    const struct {
        uint64_t slot;
        efi_member member;
    } rows[] = {
        {t->AllocatePool, bs::AllocatePool},       {t->AllocatePages, bs::AllocatePages},
        {t->GetMemoryMap, bs::GetMemoryMap},       {t->FreePool, bs::FreePool},
        {t->FreePages, bs::FreePages},             {t->LocateHandle, bs::LocateHandle},
        {t->HandleProtocol, bs::HandleProtocol},   {t->ExitBootServices, bs::ExitBootServices},
        {t->SetWatchdogTimer, bs::SetWatchdogTimer},
    };
    for (const auto &row : rows) {
        EXPECT_NE(row.slot, 0u);
        EXPECT_EQ(row.slot, fake::efi_read_uintn(b + (GetParam().is_64bit ? row.member.x64
                                                                             : row.member.ia32)));
    }
    EXPECT_EQ(t->ConOut, fake::efi().con_out);
    // Every entry is distinct: no slot read from a neighbour's offset.
    for (size_t i = 0; i < std::size(rows); i++)
        for (size_t j = i + 1; j < std::size(rows); j++)
            EXPECT_NE(rows[i].slot, rows[j].slot);
}

TEST(ServiceTableFill, ThirtyTwoBitMembersAreZeroExtended)
{
    fake::efi_reset(false);
    uint64_t st = fake::efi().system_table;
    // Garbage in the bytes after a 4-byte member must not reach the slot.
    uint64_t con_out = fake::efi().con_out;
    __builtin_memset(reinterpret_cast<uint8_t *>(st + 0x30), 0xEE, 4);
    efi_service_table *t = efi_services();
    t->ConOut = 0;
    efi_service_table_fill(t);
    EXPECT_EQ(t->ConOut, con_out);
    EXPECT_EQ(t->AllocatePool >> 32, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ServiceTableFill,
                         testing::Values(layout_case{"x64", true}, layout_case{"ia32", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(StatusWidening, Table)
{
    const struct {
        uint32_t ia32;
        uint64_t x64;
    } rows[] = {
        {0, EFI_SUCCESS},
        {0x80000005u, EFI_BUFFER_TOO_SMALL},
        {0x8000000Eu, EFI_NOT_FOUND},
        {1, 1},                                   // a warning passes unchanged
        {0xF0000001u, 0xF000000000000001ull},     // bits 28-31 go to 60-63
        {0x0FFFFFFFu, 0x0FFFFFFFull},
    };
    for (const auto &row : rows)
        EXPECT_EQ(efi_widen_status32(row.ia32), row.x64) << std::hex << row.ia32;
}

TEST(StatusWidening, ThroughTheThirtyTwoBitGate)
{
    fake::efi_reset(false);
    // AllocatePool scripted to fail: the firmware returns the IA-32 code.
    fake::efi().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    uint64_t out = 0;
    EXPECT_EQ(efi_call(efi_services()->AllocatePool, EfiLoaderData, 16, efi_word(&out)),
              EFI_OUT_OF_RESOURCES);
    // An argument above 4 GiB reaches the firmware as its low 32 bits.
    efi_call(efi_services()->AllocatePool, 0x1234567800000002ull, 16, efi_word(&out));
    EXPECT_EQ(fake::efi_calls("AllocatePool").back().args[0], 2u);
}

} // namespace
