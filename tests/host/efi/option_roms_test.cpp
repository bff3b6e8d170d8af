// PCI option-ROM records on the setup_data chain.
#include <cstring>

#include "efi-stub/efi_option_roms.h"
#include "efi_test.h"

namespace {

using efi_test::BothLayouts;
using fake::efi;
using fake::efi_calls;
using fake::efi_pci_device;

// Derives the ids from bus and device number, so a record shows which device it came from. A
// rom_size of 0 gives a device without a ROM, and different seeds keep the contents of two ROMs
// apart.
efi_pci_device device(uint32_t bus, uint32_t dev, uint64_t rom_size, uint8_t seed = 1)
{
    efi_pci_device d;
    d.vendor = static_cast<uint16_t>(0x1000 + bus);
    d.devid = static_cast<uint16_t>(0x2000 + dev);
    d.segment = 0;
    d.bus = bus;
    d.device = dev;
    d.function = 1;
    for (uint64_t i = 0; i < rom_size; i++)
        d.rom.push_back(static_cast<uint8_t>(i * 3 + seed));
    return d;
}

class OptionRoms : public BothLayouts {
protected:
    // Walks the chain from the boot record until next is 0 and keeps the entries of type 3, the
    // PCI ones. The cast works because an option ROM record begins with the same header as any
    // setup_data entry.
    std::vector<const option_rom_record *> records()
    {
        std::vector<const option_rom_record *> result;
        for (uint64_t p = bp.hdr.setup_data; p; p = reinterpret_cast<setup_data *>(p)->next)
            if (reinterpret_cast<setup_data *>(p)->type == 3)
                result.push_back(reinterpret_cast<const option_rom_record *>(p));
        return result;
    }
    // Zeroed, so the chain starts out empty; tests that loop over rows must clear it again
    // themselves.
    boot_params bp{};
};

TEST_P(OptionRoms, OnlyDevicesWithARomGiveARecord)
{
    fake::efi_add_pci(device(1, 0, 0));
    fake::efi_add_pci(device(2, 3, 0x10000, 7));
    fake::efi_add_pci(device(3, 0, 0));
    efi_collect_option_roms(&bp);
    auto roms = records();
    ASSERT_EQ(roms.size(), 1u);
    const option_rom_record *r = roms[0];
    EXPECT_EQ(r->next, 0u);
    EXPECT_EQ(r->type, 3u);
    // len leaves out the 16-byte header of next, type and len: 0x30 bytes of further fields plus
    // the 0x10000 of the ROM. The allocation checked next includes the header and is therefore
    // 0x10040.
    EXPECT_EQ(r->len, 0x10030u);
    EXPECT_EQ(efi().pool.at(reinterpret_cast<uint64_t>(r)), 0x10040u);
    EXPECT_EQ(r->vendor, 0x1002);
    EXPECT_EQ(r->devid, 0x2003);
    EXPECT_EQ(r->rom_size, 0x10000u);
    EXPECT_EQ(r->segment, 0u);
    EXPECT_EQ(r->bus, 2u);
    EXPECT_EQ(r->device, 3u);
    EXPECT_EQ(r->function, 1u);
    // Building the device again with the same arguments reproduces the same bytes to compare with.
    EXPECT_EQ(std::memcmp(r->rom_image, device(2, 3, 0x10000, 7).rom.data(), 0x10000), 0);
    if (!is_64bit())
        EXPECT_EQ(r->reserved, 0u);
    // Only the record stays allocated: the handle list went back.
    EXPECT_EQ(efi().pool.size(), 1u);
}

TEST_P(OptionRoms, RecordsFollowALoadersRecordInHandleOrder)
{
    setup_data *loader = reinterpret_cast<setup_data *>(fake::efi_alloc(sizeof(setup_data)));
    // Any type other than 3 makes records() pass over this entry, so only the stub's own records
    // are counted.
    loader->type = 0x77;
    bp.hdr.setup_data = reinterpret_cast<uint64_t>(loader);
    fake::efi_add_pci(device(1, 0, 0x200, 1));
    fake::efi_add_pci(device(2, 0, 0x400, 2));
    efi_collect_option_roms(&bp);
    auto roms = records();
    ASSERT_EQ(roms.size(), 2u);
    // New records go on the end of the chain; putting them at its head or overwriting setup_data
    // would lose or reorder what the loader left there.
    EXPECT_EQ(loader->next, reinterpret_cast<uint64_t>(roms[0]));
    EXPECT_EQ(roms[0]->next, reinterpret_cast<uint64_t>(roms[1]));
    EXPECT_EQ(roms[1]->next, 0u);
    EXPECT_EQ(roms[0]->bus, 1u);
    EXPECT_EQ(roms[1]->bus, 2u);
}

TEST_P(OptionRoms, FailingDevicesAreSkipped)
{
    const struct {
        const char *name;
        void (*spoil)(efi_pci_device &);
        std::string console;
    } rows[] = {
        {"Attributes fails", [](efi_pci_device &d) { d.attributes_fail = true; }, ""},
        {"vendor not read", [](efi_pci_device &d) { d.vendor_fail = true; }, "Failed to read rom->vendor\r\n"},
        {"device not read", [](efi_pci_device &d) { d.devid_fail = true; }, "Failed to read rom->devid\r\n"},
        {"no location", [](efi_pci_device &d) { d.location_fail = true; }, ""},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        // The reset discards the fake's memory, so the chain of the previous row must not be
        // followed any more.
        bp = {};
        efi_pci_device bad = device(1, 0, 0x100);
        row.spoil(bad);
        fake::efi_add_pci(bad);
        // Added after the failing device, so its record appears only if the loop goes on past the
        // failure.
        fake::efi_add_pci(device(2, 0, 0x100));
        efi_collect_option_roms(&bp);
        auto roms = records();
        ASSERT_EQ(roms.size(), 1u) << row.name;
        EXPECT_EQ(roms[0]->bus, 2u) << row.name << ": the next device is still examined";
        EXPECT_EQ(fake::efi_console_text(), row.console) << row.name;
        // The one allocation left is the good device's record; the handle list and anything taken
        // for the failing device have been freed.
        EXPECT_EQ(efi().pool.size(), 1u) << row.name << ": no lost memory";
    }
}

TEST_P(OptionRoms, RecordNotAllocated)
{
    fake::efi_add_pci(device(1, 0, 0x100));
    fake::efi_add_pci(device(2, 0, 0x100));
    // The handle list, then the first record.
    efi().script["AllocatePool"] = {EFI_SUCCESS, EFI_OUT_OF_RESOURCES};
    efi_collect_option_roms(&bp);
    auto roms = records();
    // The script is used up after the first record's refusal, so the second device gets its
    // memory. One failed allocation does not end the collection.
    ASSERT_EQ(roms.size(), 1u);
    EXPECT_EQ(roms[0]->bus, 2u);
    EXPECT_EQ(fake::efi_console_text(), "Failed to alloc mem for rom\r\n");
}

TEST_P(OptionRoms, AttributesTakeTheFirmwaresWords)
{
    fake::efi_add_pci(device(1, 0, 0x100));
    efi_collect_option_roms(&bp);
    auto calls = efi_calls("Attributes");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1], 0u); // EfiPciIoAttributeOperationGet
    EXPECT_EQ(calls[0].args[2], 0u);
    // The attributes argument is 64 bits wide and takes two words on 32-bit firmware, which pushes
    // the result pointer from args[3] to args[4]. Passed as one word, the firmware would take the
    // pointer for the high half.
    if (is_64bit()) {
        EXPECT_NE(calls[0].args[3], 0u); // the result slot
    } else {
        EXPECT_EQ(calls[0].args[3], 0u); // the attributes' high word
        EXPECT_NE(calls[0].args[4], 0u);
    }
}

// Finding no PCI handles is a normal case and prints nothing, while a refused handle list is
// reported. In both cases the chain stays empty and no memory is kept.
TEST_P(OptionRoms, ListingFailures)
{
    const struct {
        const char *name;
        bool device;
        std::deque<efi_status> pool;
        std::string console;
    } rows[] = {
        {"no PCI I/O handles", false, {}, ""},
        {"no pool for the handles", true, {EFI_OUT_OF_RESOURCES}, "Failed to alloc mem for pci_handle\r\n"},
    };
    for (const auto &row : rows) {
        fake::efi_reset(is_64bit());
        bp = {};
        if (row.device)
            fake::efi_add_pci(device(1, 0, 0x100));
        // An empty list scripts nothing, so allocations in that row work as usual.
        efi().script["AllocatePool"] = row.pool;
        efi_collect_option_roms(&bp);
        EXPECT_EQ(bp.hdr.setup_data, 0u) << row.name;
        EXPECT_EQ(fake::efi_console_text(), row.console) << row.name;
        EXPECT_TRUE(efi().pool.empty()) << row.name;
    }
}

EFI_BOTH_LAYOUTS(OptionRoms);

} // namespace
