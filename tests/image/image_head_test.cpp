// Static checks of the decompressor as linked into the fixture image: the
// entry offsets that loaders and firmware rely on, and the memory layout
// that the head's copy, BSS clearing and page tables rely on.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "elf64.h"
#include "image_test_support.h"

using namespace image_test;

namespace {

struct linked_decompressor {
    std::vector<uint8_t> elf_bytes;
    std::vector<uint8_t> file;
    uint32_t S = 0;
    uint64_t at(const char *name) const
    {
        mkimage::elf64_file elf(elf_bytes);
        const elf64_symbol *s = elf.find_symbol(name);
        if (s == nullptr) {
            ADD_FAILURE() << "symbol " << name << " missing";
            return ~uint64_t(0);
        }
        return s->st_value;
    }
    uint64_t section_end(const char *name) const
    {
        mkimage::elf64_file elf(elf_bytes);
        const elf64_section_header *s = elf.find_section(name);
        if (s == nullptr) {
            ADD_FAILURE() << "section " << name << " missing";
            return ~uint64_t(0);
        }
        return s->sh_addr + s->sh_size;
    }
};

const linked_decompressor &decompressor()
{
    static linked_decompressor d = [] {
        linked_decompressor l;
        l.elf_bytes = read_file(FIXTURE_DECOMPRESSOR);
        l.file = read_file(FIXTURE_IMAGE);
        if (l.file.size() > 0x1F1)
            l.S = (l.file[0x1F1] + 1) * 512;
        return l;
    }();
    return d;
}

} // namespace

TEST(ImageHead, EntryOffsets)
{
    const linked_decompressor &d = decompressor();
    struct {
        const char *name;
        uint64_t offset;
    } entries[] = {
        {"decompressor_start_32", 0x000},
        {"efi_handover_entry_32", 0x190},
        {"decompressor_start_64", 0x200},
        {"efi_image_entry", 0x210},
        {"efi_entry_continue", 0x260},
        {"decompressor_start_64_body", 0x2A0},
        {"efi_handover_entry_64", 0x390},
    };
    for (const auto &e : entries)
        EXPECT_EQ(d.at(e.name), e.offset) << e.name;
}

TEST(ImageHead, SixtyFourBitEntryJumpsToItsBody)
{
    const linked_decompressor &d = decompressor();
    const std::vector<uint8_t> &f = d.file;
    uint64_t entry = d.S + 0x200;
    ASSERT_GT(f.size(), entry + 5);
    uint64_t target;
    if (f[entry] == 0xEB)
        target = 0x202 + static_cast<int8_t>(f[entry + 1]);
    else if (f[entry] == 0xE9)
        target = 0x205 + static_cast<int32_t>(le32(f, entry + 1));
    else
        FAIL() << "no jump at 0x200: 0x" << std::hex << int(f[entry]);
    EXPECT_EQ(target, 0x2A0u);
}

TEST(ImageHead, ImageHoldsTheLinkedDecompressor)
{
    const linked_decompressor &d = decompressor();
    mkimage::elf64_file elf(d.elf_bytes);
    ASSERT_TRUE(elf.valid());
    for (const auto &s : elf.section_headers()) {
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS)
            continue;
        std::vector<uint8_t> content = elf.section_bytes(s);
        ASSERT_LE(d.S + s.sh_addr + content.size(), d.file.size());
        EXPECT_EQ(memcmp(d.file.data() + d.S + s.sh_addr, content.data(), content.size()), 0)
            << elf.section_name(s);
    }
    EXPECT_EQ(d.file.size() - d.S, (d.at("decompressor_data_end") + 4 + 15) / 16 * 16)
        << "the protected-mode part: initialised data, zero padding to 16 bytes, checksum";
}

TEST(ImageHead, MemoryLayout)
{
    const linked_decompressor &d = decompressor();
    // The payload follows the head directly; code follows the payload.
    EXPECT_EQ(d.at("payload_offset"), d.section_end(".head"));
    EXPECT_EQ(d.at("payload_offset") + d.at("payload_length"), d.at("payload_end"));
    EXPECT_GE(d.at("relocated_entry"), d.at("payload_end"));
    EXPECT_LT(d.at("relocated_entry") - d.at("payload_end"), 16u);
    EXPECT_LT(d.at("relocated_entry"), d.at("halt_forever"));
    EXPECT_LT(d.at("halt_forever"), d.at("check_long_mode_cpu"));
    // Then rodata, the address table, the descriptor table and data.
    mkimage::elf64_file elf(d.elf_bytes);
    for (const char *section : {".text", ".rodata"})
        if (elf.find_section(section))
            EXPECT_GE(d.at("global_address_table"), d.section_end(section)) << section;
    EXPECT_EQ(d.at("global_address_table_end") - d.at("global_address_table_start"), 56u);
    EXPECT_GE(d.at("decompressor_gdt"), d.at("global_address_table_end"));
    // The copied part ends where the BSS begins, at a multiple of 8.
    uint64_t bss = d.at("decompressor_bss_start");
    EXPECT_EQ(d.at("decompressor_copy_size"), bss);
    EXPECT_EQ(bss % 8, 0u);
    EXPECT_GE(bss, d.at("decompressor_data_end"));
    // Heap 32 KiB, then stack 16 KiB, then the other variables.
    EXPECT_EQ(d.at("decompressor_heap"), bss);
    EXPECT_EQ(d.at("decompressor_stack"), bss + 0x8000);
    EXPECT_EQ(d.at("decompressor_stack_top"), bss + 0xC000);
    EXPECT_EQ(d.at("decompressor_stack_top") % 16, 0u) << "the ABI's alignment at calls";
    uint64_t bss_end = d.at("decompressor_bss_end");
    EXPECT_EQ(d.at("decompressor_bss_size"), bss_end - bss);
    EXPECT_EQ((bss_end - bss) % 8, 0u);
    // Page tables past the BSS, on a 4 KiB boundary, six pages.
    uint64_t tables = d.at("identity_page_tables");
    EXPECT_EQ(tables % 4096, 0u);
    EXPECT_GE(tables, bss_end);
    EXPECT_EQ(d.at("decompressor_image_end"), tables + 0x6000);
}

TEST(ImageHead, TablesAsStored)
{
    const linked_decompressor &d = decompressor();
    const std::vector<uint8_t> &f = d.file;
    uint64_t gdt = d.S + d.at("decompressor_gdt");
    const uint8_t expected_gdt[48] = {
        0x30, 0x00, 0, 0, 0, 0, 0x00, 0x00,          // LGDT operand, base filled at run time
        0, 0, 0, 0, 0, 0, 0, 0,                      // null
        0xFF, 0xFF, 0, 0, 0, 0x9A, 0xAF, 0,          // 0x10 64-bit code
        0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0,          // 0x18 flat data
        0, 0, 0, 0, 0, 0x89, 0x80, 0,                // 0x20 task state
        0, 0, 0, 0, 0, 0, 0, 0,                      // 0x28 its upper half
    };
    ASSERT_LE(gdt + 48, f.size());
    EXPECT_EQ(memcmp(f.data() + gdt, expected_gdt, 48), 0);
    // global_address_table: three zero entries, then the link-time
    // addresses of early_serial_port, boot_params_ptr, heap_end and
    // heap_start, in that order, variables in the BSS past the heap and stack.
    uint64_t table = d.S + d.at("global_address_table");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(le64(f, table + 8 * i), 0u) << "entry " << i;
    const char *variables[4] = {
        "_ZN4boot9relocated17early_serial_portE",
        "_ZN4boot9relocated15boot_params_ptrE",
        "_ZN4boot9relocated8heap_endE",
        "_ZN4boot9relocated10heap_startE",
    };
    for (int i = 3; i < 7; i++) {
        uint64_t address = le64(f, table + 8 * i);
        EXPECT_EQ(address, d.at(variables[i - 3])) << "entry " << i;
        EXPECT_GE(address, d.at("decompressor_stack_top")) << "entry " << i;
        EXPECT_LT(address, d.at("decompressor_bss_end")) << "entry " << i;
    }
}
