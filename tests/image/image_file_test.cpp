// Byte checks of the boot image built for the fixture kernel: the first
// sector, the PE/COFF headers, the setup header, the setup area, the sizes
// that must agree, the payload and the checksum.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "elf64.h"
#include "image_test_support.h"

using namespace image_test;

namespace {

struct built_image {
    std::vector<uint8_t> file;
    std::vector<uint8_t> kernel;
    std::vector<uint8_t> decompressor_elf;
    std::vector<uint8_t> setup_elf;
    uint32_t S = 0, F = 0, I = 0;
};

const built_image &image()
{
    static built_image b = [] {
        built_image i;
        i.file = read_file(FIXTURE_IMAGE);
        i.kernel = read_file(FIXTURE_KERNEL);
        i.decompressor_elf = read_file(FIXTURE_DECOMPRESSOR);
        i.setup_elf = read_file(SETUP_ELF);
        if (i.file.size() > 0x268) {
            i.S = (i.file[0x1F1] + 1) * 512;
            i.F = static_cast<uint32_t>(i.file.size());
            i.I = le32(i.file, 0x260);
        }
        return i;
    }();
    return b;
}

// A missing symbol fails the test but does not stop it; the caller goes on with 0.
uint64_t symbol(const std::vector<uint8_t> &elf_bytes, const char *name)
{
    mkimage::elf64_file elf(elf_bytes);
    const elf64_symbol *s = elf.find_symbol(name);
    if (s == nullptr) {
        ADD_FAILURE() << "symbol " << name << " missing";
        return 0;
    }
    return s->st_value;
}

// Widths other than 1, 2 and 4 read eight bytes. Reads past the end throw from at() instead of
// returning stray data.
uint64_t field(const std::vector<uint8_t> &b, uint64_t offset, int width)
{
    switch (width) {
    case 1: return b.at(offset);
    case 2: return le16(b, offset);
    case 4: return le32(b, offset);
    default: return le64(b, offset);
    }
}

struct field_case {
    const char *name;
    uint64_t offset;
    int width;
    uint64_t expected;
};

// EXPECT rather than ASSERT, so one run reports every wrong field of the table.
void expect_fields(const std::vector<uint8_t> &b, const std::vector<field_case> &cases)
{
    for (const field_case &c : cases)
        EXPECT_EQ(field(b, c.offset, c.width), c.expected)
            << c.name << " at 0x" << std::hex << c.offset;
}

// The range excludes `to`. The iterators are not checked, so `to` must not exceed the size of the
// file.
bool all_zero(const std::vector<uint8_t> &b, uint64_t from, uint64_t to)
{
    return std::all_of(b.begin() + from, b.begin() + to, [](uint8_t v) { return v == 0; });
}

} // namespace

TEST(ImageFile, FirstSectorIsBootCodeAndDosHeader)
{
    const std::vector<uint8_t> &f = image().file;
    // The fixed offsets below use unchecked iterators and indexes; this assertion has to come
    // before them.
    ASSERT_GT(f.size(), 0x400u);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 2), "MZ");
    // far jump to 0x07C0:0x0007, the next byte
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 2, f.begin() + 7),
              (std::vector<uint8_t>{0xEA, 0x07, 0x00, 0xC0, 0x07}));
    EXPECT_TRUE(all_zero(f, 0x2F, 0x3C));
    EXPECT_EQ(le32(f, 0x3C), 0x82u);
    // The text is 65 bytes long and fills 0x40 to 0x80. Its NUL at 0x81 is the last byte before
    // the PE signature at 0x82, so a longer message would run into the headers.
    const char text[] = "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
    EXPECT_EQ(std::string(f.begin() + 0x40, f.begin() + 0x81), text);
    EXPECT_EQ(f[0x81], 0);
    // The explicit length keeps the two NULs, at which a plain literal would end.
    EXPECT_EQ(std::string(f.begin() + 0x82, f.begin() + 0x86), std::string("PE\0\0", 4));
    EXPECT_TRUE(all_zero(f, 0x1DA, 0x1EF));
    EXPECT_EQ(f[0x1EF], 0xFF);
    EXPECT_EQ(f[0x1F0], 0xFF);
}

TEST(ImageFile, CoffAndOptionalHeaderFields)
{
    const built_image &b = image();
    const uint32_t S = b.S, F = b.F, I = b.I;
    // The optional header starts at 0x82 + 4 + 20 = 0x9A, after the signature and the COFF header.
    // Its 0xA0 bytes are 112 fixed ones and six data directories of 8, which puts the section
    // table at 0x13A. SizeOfUninitializedData is the memory needed beyond the file, I - F.
    expect_fields(b.file, {
        {"Machine", 0x86, 2, 0x8664},
        {"NumberOfSections", 0x88, 2, 4},
        {"TimeDateStamp", 0x8A, 4, 0},
        {"PointerToSymbolTable", 0x8E, 4, 0},
        {"NumberOfSymbols", 0x92, 4, 1},
        {"SizeOfOptionalHeader", 0x96, 2, 0xA0},
        {"Characteristics", 0x98, 2, 0x0206},
        {"Magic", 0x9A, 2, 0x020B},
        {"MajorLinkerVersion", 0x9C, 1, 0x02},
        {"MinorLinkerVersion", 0x9D, 1, 0x14},
        {"SizeOfCode", 0x9E, 4, F - 0x200u},
        {"SizeOfInitializedData", 0xA2, 4, 0},
        {"SizeOfUninitializedData", 0xA6, 4, I - F},
        {"AddressOfEntryPoint", 0xAA, 4, S + 0x210u},
        {"BaseOfCode", 0xAE, 4, 0x200},
        {"ImageBase", 0xB2, 8, 0},
        {"SectionAlignment", 0xBA, 4, 0x200000},
        {"FileAlignment", 0xBE, 4, 0x20},
        {"Win32VersionValue", 0xCE, 4, 0},
        {"SizeOfImage", 0xD2, 4, I},
        {"SizeOfHeaders", 0xD6, 4, 0x200},
        {"CheckSum", 0xDA, 4, 0},
        {"Subsystem", 0xDE, 2, 10},
        {"DllCharacteristics", 0xE0, 2, 0},
        {"LoaderFlags", 0x102, 4, 0},
        {"NumberOfRvaAndSizes", 0x106, 4, 6},
    });
    EXPECT_TRUE(all_zero(b.file, 0xC2, 0xCE)) << "operating-system, image and subsystem versions";
    EXPECT_TRUE(all_zero(b.file, 0xE2, 0x102)) << "stack and heap sizes";
    EXPECT_TRUE(all_zero(b.file, 0x10A, 0x13A)) << "data directories";
}

TEST(ImageFile, SectionTable)
{
    const built_image &b = image();
    const uint32_t S = b.S, F = b.F, I = b.I;
    struct section_case {
        const char *name;
        uint32_t size, address, raw_size, raw_offset, characteristics;
    } cases[] = {
        {".setup", S - 0x220, 0x200, S - 0x220, 0x200, 0x60500020},
        {".reloc", 0x20, S - 0x20, 0x20, S - 0x20, 0x42100040},
        {".text", F - S, S, F - S, S, 0x60500020},
        {".bss", I - F, F, 0, 0, 0xC8000080},
    };
    for (int i = 0; i < 4; i++) {
        const section_case &c = cases[i];
        // Headers are 40 bytes each, so the fourth ends at 0x13A + 160 = 0x1DA, where the first
        // sector's zero bytes begin.
        uint64_t e = 0x13A + 40 * i;
        // A name may fill all eight bytes without a NUL; the ninth byte ends the string in that
        // case too.
        char name[9] = {};
        memcpy(name, b.file.data() + e, 8);
        EXPECT_STREQ(name, c.name);
        EXPECT_TRUE(all_zero(b.file, e + strlen(c.name), e + 8)) << c.name;
        expect_fields(b.file, {
            {"VirtualSize", e + 8, 4, c.size},
            {"VirtualAddress", e + 12, 4, c.address},
            {"SizeOfRawData", e + 16, 4, c.raw_size},
            {"PointerToRawData", e + 20, 4, c.raw_offset},
            {"Characteristics", e + 36, 4, c.characteristics},
        });
        EXPECT_TRUE(all_zero(b.file, e + 24, e + 36)) << c.name << ": relocations and line numbers";
    }
}

TEST(ImageFile, SetupHeaderValues)
{
    const built_image &b = image();
    uint64_t payload_offset = symbol(b.decompressor_elf, "payload_offset");
    uint64_t payload_length = symbol(b.decompressor_elf, "payload_length");
    // Some values follow from the build and are computed here: setup_sects leaves out the first
    // sector, and syssize counts 16-byte units, rounded up, so 0x12345 bytes give 0x1235. The
    // payload's place and length must match the symbols of the linked decompressor, and
    // heap_end_ptr the end of the linked setup.
    expect_fields(b.file, {
        {"setup_sects", 0x1F1, 1, b.S / 512 - 1},
        {"root_flags", 0x1F2, 2, 1},
        {"syssize", 0x1F4, 4, (b.F - b.S + 15) / 16},
        {"ram_size", 0x1F8, 2, 0},
        {"vid_mode", 0x1FA, 2, 0xFFFF},
        {"root_dev", 0x1FC, 2, 0},
        {"boot_flag", 0x1FE, 2, 0xAA55},
        {"jump", 0x200, 2, 0x66EB},
        {"header", 0x202, 4, 0x53726448},
        {"version", 0x206, 2, 0x020D},
        {"realmode_swtch", 0x208, 4, 0},
        {"start_sys_seg", 0x20C, 2, 0x1000},
        {"type_of_loader", 0x210, 1, 0},
        {"loadflags", 0x211, 1, 0x01},
        {"setup_move_size", 0x212, 2, 0x8000},
        {"code32_start", 0x214, 4, 0x100000},
        {"ramdisk_image", 0x218, 4, 0},
        {"ramdisk_size", 0x21C, 4, 0},
        {"bootsect_kludge", 0x220, 4, 0},
        {"heap_end_ptr", 0x224, 2, symbol(b.setup_elf, "setup_end")},
        {"ext_loader_ver", 0x226, 1, 0},
        {"ext_loader_type", 0x227, 1, 0},
        {"cmd_line_ptr", 0x228, 4, 0},
        {"initrd_addr_max", 0x22C, 4, 0x7FFFFFFF},
        {"kernel_alignment", 0x230, 4, 0x200000},
        {"relocatable_kernel", 0x234, 1, 1},
        {"min_alignment", 0x235, 1, 0x15},
        {"xloadflags", 0x236, 2, 0x1F},
        {"cmdline_size", 0x238, 4, 0x7FF},
        {"hardware_subarch", 0x23C, 4, 0},
        {"hardware_subarch_data", 0x240, 8, 0},
        {"payload_offset", 0x248, 4, payload_offset},
        {"payload_length", 0x24C, 4, payload_length},
        {"setup_data", 0x250, 8, 0},
        {"pref_address", 0x258, 8, 0x1000000},
        {"handover_offset", 0x264, 4, 0x190},
    });
    // kernel_version: the version text, less 0x200.
    uint64_t text = le16(b.file, 0x20E) + 0x200u;
    EXPECT_EQ(text, symbol(b.setup_elf, "kernel_version_text"));
    EXPECT_STREQ(reinterpret_cast<const char *>(b.file.data() + text),
                 "4.2.0 (builder@ovren-ci) #42 SMP Tue Nov 14 22:13:20 UTC 2023");
}

TEST(ImageFile, SizesAndPlacesAgree)
{
    const built_image &b = image();
    const std::vector<uint8_t> &f = b.file;
    EXPECT_EQ(b.S % 512, 0u);
    // Both sizes are rounded to units, so equality with the file size also proves that the part
    // after the setup area is a whole number of 16-byte units.
    EXPECT_EQ((f[0x1F1] + 1u) * 512 + le32(f, 0x1F4) * 16u, f.size());
    EXPECT_EQ(le32(f, 0xD2), b.I) << "SizeOfImage is init_size";
    // Entry 3 of the section table is .bss; offset 12 holds its address and offset 8 its size. The
    // line below does the same for .text, entry 2, with its file offset and raw size.
    EXPECT_EQ(le32(f, 0x13A + 3 * 40 + 12) + le32(f, 0x13A + 3 * 40 + 8), b.I) << ".bss ends at init_size";
    EXPECT_EQ(le32(f, 0x13A + 2 * 40 + 20) + le32(f, 0x13A + 2 * 40 + 16), f.size()) << ".text ends the file";
    EXPECT_EQ(le32(f, 0xAA) - b.S, 0x210u);
    EXPECT_EQ(le32(f, 0x264), 0x190u);
    // The short jump at 0x200 counts from the byte after its two, so a displacement of 0x66 lands
    // at 0x268, where the setup's entry lies.
    EXPECT_EQ(0x202u + f[0x201], 0x268u);
}

TEST(ImageFile, RelocBlockEndsTheSetupArea)
{
    const built_image &b = image();
    // The block is 10 bytes: a page address, a size and a single two-byte entry. An entry of 0 has
    // the type that PE defines as no relocation, so applying the block changes nothing. The other
    // 22 bytes of the section are padding.
    uint32_t r = b.S - 32;
    EXPECT_EQ(le32(b.file, r), r + 10) << "page address: the section's address plus the block's size";
    EXPECT_EQ(le32(b.file, r + 4), 10u);
    EXPECT_EQ(le16(b.file, r + 8), 0u);
    EXPECT_TRUE(all_zero(b.file, r + 10, b.S));
}

TEST(ImageFile, SetupAreaHoldsTheSetupEndingInItsSignature)
{
    const built_image &b = image();
    // The setup is linked at its offsets in the file, so a symbol's value serves directly as an
    // index into the image.
    uint64_t signature = symbol(b.setup_elf, "setup_signature");
    EXPECT_EQ(symbol(b.setup_elf, "setup_entry"), 0x268u);
    // The entry's first instructions: mov %ds, %ax; mov %ax, %es.
    EXPECT_EQ(std::vector<uint8_t>(b.file.begin() + 0x268, b.file.begin() + 0x26C),
              (std::vector<uint8_t>{0x8C, 0xD8, 0x8E, 0xC0}));
    EXPECT_EQ(le32(b.file, signature), 0x5A5AAA55u);
    // For example, a signature at 0x3A00 needs 0x3A00 + 36 = 0x3A24 bytes, which rounds up to S =
    // 0x3C00.
    EXPECT_EQ(b.S, (signature + 4 + 32 + 511) / 512 * 512)
        << "the setup area: the setup up to its signature and .reloc, in whole sectors";
    EXPECT_TRUE(all_zero(b.file, signature + 4, b.S - 32)) << "zero from the signature up to .reloc";

    // From 0x268 to the signature, the file holds the setup's code, read-only
    // and initialised data at their link offsets, byte for byte; only the
    // version text's room was written by the image build.
    mkimage::elf64_file setup(b.setup_elf);
    ASSERT_TRUE(setup.valid());
    const elf64_symbol *version = setup.find_symbol("kernel_version_text");
    ASSERT_NE(version, nullptr);
    for (const auto &s : setup.section_headers()) {
        // Sections that take no memory, hold no file bytes or are empty have nothing to compare.
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0)
            continue;
        std::vector<uint8_t> content = setup.section_bytes(s);
        // Checked before the loop, as it indexes the image without bounds checks.
        ASSERT_LE(s.sh_addr + content.size(), signature + 4) << setup.section_name(s);
        // Differences are counted so that a shifted section gives one failure and not one for each
        // byte.
        uint64_t differing = 0;
        for (uint64_t i = 0; i < content.size(); i++) {
            uint64_t at = s.sh_addr + i;
            bool version_room = at >= version->st_value && at < version->st_value + version->st_size;
            if (!version_room && b.file[at] != content[i])
                differing++;
        }
        EXPECT_EQ(differing, 0u) << setup.section_name(s) << " at 0x" << std::hex << s.sh_addr;
    }
}

TEST(ImageFile, SetupsSignatureMessageNeedsOnlyItsFirstCode)
{
    // A loader that loaded too few setup sectors gets the "No setup
    // signature found" message only if everything that prints it comes
    // before the rest of the setup's code.
    const built_image &b = image();
    mkimage::elf64_file elf(b.setup_elf);
    // These names must follow the functions that take part in printing the message. A function
    // added to that path belongs in this list, or the test reports it as lying among the message's
    // code. One name is in its mangled form, so changing that function's parameters changes the
    // name to look up.
    const char *message_path[] = {"setup_entry", "bios_call",
                                  "_Z19bios_registers_initP14bios_registers", "setup_putchar",
                                  "setup_puts", "setup_halt"};
    // Becomes the highest end address among the listed functions, whatever order they are linked
    // in.
    uint64_t path_end = 0;
    for (const char *name : message_path) {
        const elf64_symbol *s = elf.find_symbol(name);
        ASSERT_NE(s, nullptr) << name;
        path_end = std::max(path_end, s->st_value + s->st_size);
    }
    // Any other function with a size must start at or after path_end: if the path ends at 0x400,
    // one at 0x3F0 fails. Symbols of size 0 are skipped.
    for (const elf64_symbol &s : elf.symbols()) {
        if ((s.st_info & 0xF) != 2 /* STT_FUNC */ || s.st_size == 0)
            continue;
        std::string name = elf.symbol_name(s);
        if (std::find(std::begin(message_path), std::end(message_path), name) == std::end(message_path))
            EXPECT_GE(s.st_value, path_end) << name << " lies among the message's code";
    }
}

TEST(ImageFile, ChecksumMakesTheFileCrcAllOnes)
{
    std::vector<uint8_t> f = image().file;
    ASSERT_FALSE(f.empty());
    // The last four bytes store the inverted CRC of everything before them, which equals the CRC
    // register at that point. Running them through the CRC brings the register to zero, and the
    // final inversion turns that into all ones. The checksum must therefore be written last, after
    // every header field is final.
    EXPECT_EQ(crc32_of(f, 0, f.size()), 0xFFFFFFFFu);
    EXPECT_EQ(le32(f, f.size() - 4), crc32_of(f, 0, f.size() - 4) ^ 0xFFFFFFFFu);
    // The positions are the first byte, the sector count, a byte at the 64-bit entry, the last
    // byte before the checksum and the last byte of the checksum itself. A CRC detects every
    // single-bit change, so each must break the result.
    for (uint64_t at : {uint64_t(0), uint64_t(0x1F1), uint64_t(image().S + 0x200), uint64_t(f.size() - 5),
                        uint64_t(f.size() - 1)}) {
        std::vector<uint8_t> changed = f;
        changed[at] ^= 0x01;
        EXPECT_NE(crc32_of(changed, 0, changed.size()), 0xFFFFFFFFu) << "byte 0x" << std::hex << at;
    }
}

TEST(ImageFile, PayloadInflatesToTheKernel)
{
    const built_image &b = image();
    // payload_offset counts from the end of the setup area, not from the start of the file.
    uint64_t at = b.S + le32(b.file, 0x248);
    uint64_t length = le32(b.file, 0x24C);
    // The payload has to end before the checksum in the last four bytes.
    ASSERT_LE(at + length, b.F - 4u);
    std::vector<uint8_t> payload(b.file.begin() + at, b.file.begin() + at + length);
    // A gzip header with no flags and a zero time: it carries neither a file name nor a date, so
    // these cannot make two builds differ.
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 10),
              (std::vector<uint8_t>{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03}));
    uint64_t consumed = 0;
    std::vector<uint8_t> kernel = gunzip(payload, &consumed);
    // gunzip reports 0 unless the stream ended properly, so a truncated or damaged payload fails
    // here as well.
    EXPECT_EQ(consumed, length) << "the trailer ends the payload";
    // Comparing inside EXPECT_TRUE keeps a failure from printing the contents of both vectors.
    EXPECT_TRUE(kernel == b.kernel) << "inflated " << kernel.size() << " bytes, kernel " << b.kernel.size();
    // A gzip member ends with the CRC and then the length of the inflated data, four bytes each.
    EXPECT_EQ(le32(payload, length - 8), crc32_of(b.kernel, 0, b.kernel.size()));
    EXPECT_EQ(le32(payload, length - 4), b.kernel.size());
}

// The expected sizes are worked out again from the kernel and the linked decompressor, so a change
// to the build's formula has to be made here too.
TEST(ImageFile, InitSizeIsTheLargestOfThreeSpans)
{
    const built_image &b = image();
    mkimage::elf64_file kernel(b.kernel);
    uint64_t end = 0;
    // Type 1 is a loadable segment. The end uses the size in memory, which may exceed the size in
    // the file.
    for (const auto &p : kernel.program_headers())
        if (p.p_type == 1)
            end = std::max(end, p.p_paddr + p.p_memsz);
    // 0x1000000 is the pref_address checked in the setup header.
    uint64_t span_kernel = end - 0x1000000;
    uint64_t isize = b.kernel.size();
    uint64_t payload_length = symbol(b.decompressor_elf, "payload_length");
    // Held at 0 when the payload is not smaller than the kernel, because the unsigned difference
    // would wrap.
    uint64_t growth = isize > payload_length ? isize - payload_length : 0;
    // With a kernel of 0x1000800 bytes and a payload of 0x400000, growth is 0xC00800; adding
    // 0x1000 and 0x10000 gives 0xC11800, which rounds up to the page boundary 0xC12000.
    uint64_t extract_offset = (growth + isize / 4096 + 0x10000 + 0xFFF) & ~uint64_t(0xFFF);
    EXPECT_EQ(symbol(b.decompressor_elf, "extract_offset"), extract_offset);
    uint64_t span_decompressor = extract_offset + symbol(b.decompressor_elf, "decompressor_image_end");
    EXPECT_EQ(b.I, std::max({span_kernel, span_decompressor, isize}));
}
