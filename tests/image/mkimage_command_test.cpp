// The mkimage command: repeatable output, its refusals (each leaving no
// image behind), kernels it did not build itself, the --setup input and the
// link check of the decompressor.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "image_test_support.h"

using namespace image_test;

namespace {

constexpr uint64_t base = 0x1000000;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_NOTE = 4;

// An identity-linked kernel with code, data and a BSS segment: made here
// byte by byte, not by this project's build.
elf_shape foreign_kernel()
{
    elf_shape k;
    k.entry = base;
    k.file_size = 0x5000;
    k.segments = {
        {PT_LOAD, 0x1000, base, base, 0x3000, 0x3000},
        {PT_LOAD, 0x4000, base + 0x4000, base + 0x4000, 0x800, 0x100000},
        {PT_NOTE, 0x4800, 0, 0, 0x20, 0x20},
    };
    return k;
}

std::string stale_image(const std::string &dir)
{
    std::string path = dir + "/out.img";
    write_file(path, {1, 2, 3});
    return path;
}

} // namespace

TEST(MkimageCommand, SameInputsGiveTheSameBytes)
{
    std::string dir = scratch_directory("repeat");
    command_result a = run_mkimage({FIXTURE_KERNEL, dir + "/a.img"}, fixed_version_environment());
    command_result b = run_mkimage({FIXTURE_KERNEL, dir + "/b.img"}, fixed_version_environment());
    ASSERT_EQ(a.exit_code, 0) << a.output;
    ASSERT_EQ(b.exit_code, 0) << b.output;
    std::vector<uint8_t> first = read_file(dir + "/a.img");
    EXPECT_TRUE(first == read_file(dir + "/b.img"));
    EXPECT_TRUE(first == read_file(FIXTURE_IMAGE)) << "and the same as the build's image";

    // Another date changes the version text and the checksum, nothing else.
    command_result c = run_mkimage({FIXTURE_KERNEL, dir + "/c.img"}, fixed_version_environment("0"));
    ASSERT_EQ(c.exit_code, 0) << c.output;
    std::vector<uint8_t> other = read_file(dir + "/c.img");
    ASSERT_EQ(other.size(), first.size());
    uint64_t text = le16(first, 0x20E) + 0x200u;
    EXPECT_STREQ(reinterpret_cast<const char *>(other.data() + text),
                 "4.2.0 (builder@ovren-ci) #42 SMP Thu Jan 1 00:00:00 UTC 1970");
    for (uint64_t i = 0; i < first.size(); i++)
        if (first[i] != other[i])
            EXPECT_TRUE((i >= text && i < text + 64) || i >= first.size() - 4)
                << "byte 0x" << std::hex << i << " differs";
}

TEST(MkimageCommand, RefusesASourceDateEpochThatIsNoDate)
{
    struct refusal {
        const char *epoch;
        const char *message;
    } cases[] = {
        {"", "not a decimal number"},
        {"12a", "not a decimal number"},
        {" 12", "not a decimal number"},
        {"+12", "not a decimal number"},
        {"-1", "not a decimal number"},
        {"0x10", "not a decimal number"},
        {"1.5", "not a decimal number"},
        {"99999999999999999", "too large for any date"},
        {"9223372036854775808", "too large for any date"},
        {"99999999999999999999999", "too large for any date"},
    };
    std::string dir = scratch_directory("epoch");
    for (const refusal &c : cases) {
        std::string out = dir + "/out.img";
        command_result r = run_mkimage({FIXTURE_KERNEL, out}, fixed_version_environment(c.epoch));
        EXPECT_EQ(r.exit_code, 1) << "\"" << c.epoch << "\": " << r.output;
        EXPECT_NE(r.output.find("SOURCE_DATE_EPOCH"), std::string::npos) << c.epoch << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.epoch << ": " << r.output;
        EXPECT_FALSE(file_exists(out)) << c.epoch;
    }
    // A date far ahead still builds.
    command_result far = run_mkimage({FIXTURE_KERNEL, dir + "/far.img"},
                                     fixed_version_environment("253402300799"));
    ASSERT_EQ(far.exit_code, 0) << far.output;
    std::vector<uint8_t> f = read_file(dir + "/far.img");
    EXPECT_STREQ(reinterpret_cast<const char *>(f.data() + le16(f, 0x20E) + 0x200),
                 "4.2.0 (builder@ovren-ci) #42 SMP Fri Dec 31 23:59:59 UTC 9999");
}

TEST(MkimageCommand, RefusesKernelsTheDecompressorCannotLoad)
{
    auto with = [](auto change) {
        elf_shape k = foreign_kernel();
        change(k);
        return make_elf(k);
    };
    struct refusal {
        const char *name;
        std::vector<uint8_t> kernel;
        const char *message;
    } cases[] = {
        {"empty file", {}, "not an ELF64 little-endian x86-64 executable"},
        {"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF64 little-endian x86-64 executable"},
        {"ELF32", with([](elf_shape &k) { k.elf_class = 1; }), "not an ELF64 little-endian x86-64 executable"},
        {"big-endian", with([](elf_shape &k) { k.data = 2; }), "not an ELF64 little-endian x86-64 executable"},
        {"i386", with([](elf_shape &k) { k.machine = 3; }), "not an ELF64 little-endian x86-64 executable"},
        {"shared object", with([](elf_shape &k) { k.type = 3; }), "not an ELF64 little-endian x86-64 executable"},
        {"nothing at 0x1000000",
         with([](elf_shape &k) { k.segments[0].paddr = k.segments[0].vaddr = k.entry = base + 0x1000; }),
         "no loadable segment linked at physical 0x1000000"},
        {"destination above source", with([](elf_shape &k) { k.segments[1].paddr = base + 0x4001; }),
         "above its source"},
        {"destination below output", with([](elf_shape &k) { k.segments[1].paddr = base - 0x1000; }),
         "destination below the output address"},
        {"destination into a later source",
         with([](elf_shape &k) {
             k.segments[1].offset = 0x2800;
             k.segments[1].paddr = k.segments[1].vaddr = base + 0x2800;
         }),
         "reaches into the source of loadable segment 1"},
        {"entry inside the segment", with([](elf_shape &k) { k.entry = base + 0x10; }),
         "is not the start of the segment linked at physical 0x1000000"},
        {"entry inside a higher-half segment",
         with([](elf_shape &k) {
             k.segments[0].vaddr = 0xffffffff81000000;
             k.entry = k.segments[0].vaddr + 0x10;
         }),
         "is not the start of the segment linked at physical 0x1000000"},
        {"segment past the end of the file", with([](elf_shape &k) { k.segments[1].filesz = 0x1001; }),
         "lies outside the file"},
    };
    std::string dir = scratch_directory("refusals");
    for (const refusal &c : cases) {
        std::string kernel = dir + "/kernel.elf";
        write_file(kernel, c.kernel);
        std::string out = stale_image(dir);
        command_result r = run_mkimage({kernel, out}, fixed_version_environment());
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        EXPECT_FALSE(file_exists(out)) << c.name << ": an image was left behind";
    }
}

TEST(MkimageCommand, WrapsAKernelItDidNotBuild)
{
    std::string dir = scratch_directory("foreign");
    std::vector<uint8_t> kernel = make_elf(foreign_kernel());
    write_file(dir + "/kernel.elf", kernel);
    command_result r = run_mkimage({dir + "/kernel.elf", dir + "/out.img"}, fixed_version_environment());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<uint8_t> f = read_file(dir + "/out.img");
    ASSERT_GT(f.size(), 0x400u);
    uint32_t S = (f[0x1F1] + 1) * 512;
    std::vector<uint8_t> payload(f.begin() + S + le32(f, 0x248), f.begin() + S + le32(f, 0x248) + le32(f, 0x24C));
    uint64_t consumed = 0;
    EXPECT_TRUE(gunzip(payload, &consumed) == kernel);
    EXPECT_EQ(consumed, payload.size());
    // Here the kernel's BSS makes its memory image the largest span.
    EXPECT_EQ(le32(f, 0x260), 0x4000u + 0x100000u);
    EXPECT_EQ(crc32_of(f, 0, f.size()), 0xFFFFFFFFu);
}

TEST(MkimageCommand, TakesTheEntryAsVirtualOrPhysicalStart)
{
    std::string dir = scratch_directory("entry");
    for (uint64_t entry : {uint64_t(0xffffffff81000000), base}) {
        elf_shape k = foreign_kernel();
        k.segments[0].vaddr = 0xffffffff81000000;
        k.entry = entry;
        write_file(dir + "/kernel.elf", make_elf(k));
        command_result r = run_mkimage({dir + "/kernel.elf", dir + "/out.img"}, fixed_version_environment());
        EXPECT_EQ(r.exit_code, 0) << std::hex << entry << ": " << r.output;
    }
}

TEST(MkimageCommand, TakesTheRealModeSetupAsOneInput)
{
    std::string dir = scratch_directory("setup");
    command_result r = run_mkimage({"--setup", SETUP_LARGE, FIXTURE_KERNEL, dir + "/out.img"},
                                   fixed_version_environment());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<uint8_t> f = read_file(dir + "/out.img");
    // Code from 0x268, 0x2345 filler bytes, the version text, data and the
    // signature: the setup area grows to whole sectors past it plus .reloc.
    ASSERT_GT(f.size(), 0x2800u);
    EXPECT_EQ(f[0x268], 0xFA);
    EXPECT_EQ(f[0x26C], 0x90);
    uint32_t S = (f[0x1F1] + 1) * 512;
    EXPECT_EQ(S, 0x2800u);
    EXPECT_EQ((f[0x1F1] + 1u) * 512 + le32(f, 0x1F4) * 16u, f.size());
    EXPECT_EQ(le32(f, 0xAA), S + 0x210u);
    EXPECT_EQ(le32(f, S - 32), S - 32 + 10);
    EXPECT_STREQ(reinterpret_cast<const char *>(f.data() + le16(f, 0x20E) + 0x200),
                 "4.2.0 (builder@ovren-ci) #42 SMP Tue Nov 14 22:13:20 UTC 2023");
    EXPECT_GT(le16(f, 0x224), 0x268u + 0x2345u + 0x1000u) << "heap_end_ptr past the setup's BSS";

    std::string out = stale_image(dir);
    command_result bad = run_mkimage({"--setup", SETUP_SIGNATURE_NOT_LAST, FIXTURE_KERNEL, out},
                                     fixed_version_environment());
    EXPECT_EQ(bad.exit_code, 1) << bad.output;
    EXPECT_NE(bad.output.find("setup_signature its last item"), std::string::npos) << bad.output;
    EXPECT_FALSE(file_exists(out));
}

TEST(MkimageCommand, LinkCheckRefusesAddressesNothingRelocates)
{
    std::vector<uint8_t> list = read_file(DECOMPRESSOR_OBJECTS_RSP);
    ASSERT_FALSE(list.empty());
    std::string offenders = OFFENDER_OBJECTS;
    std::vector<std::string> objects;
    for (size_t start = 0, end; start <= offenders.size(); start = end + 1) {
        end = offenders.find(':', start);
        if (end == std::string::npos)
            end = offenders.size();
        objects.push_back(offenders.substr(start, end - start));
    }
    struct expectation {
        const char *object;
        std::vector<const char *> messages;
    } cases[] = {
        {"offender_data_address", {"R_X86_64_64 at", "in .data against"}},
        {"offender_code_address",
         {"R_X86_64_32 at", "R_X86_64_32S at", "in .text against"}},
    };
    std::string dir = scratch_directory("link-check");
    for (const expectation &c : cases) {
        std::string object;
        for (const std::string &o : objects)
            if (o.find(c.object) != std::string::npos)
                object = o;
        ASSERT_FALSE(object.empty()) << c.object;
        std::vector<uint8_t> rsp = list;
        rsp.insert(rsp.end(), object.begin(), object.end());
        rsp.push_back('\n');
        write_file(dir + "/objects.rsp", rsp);

        std::string out = stale_image(dir);
        command_result r = run_mkimage({"--decompressor-objects", dir + "/objects.rsp", FIXTURE_KERNEL, out},
                                       fixed_version_environment());
        EXPECT_EQ(r.exit_code, 1) << c.object << ": " << r.output;
        for (const char *m : c.messages)
            EXPECT_NE(r.output.find(m), std::string::npos) << c.object << ": " << r.output;
        EXPECT_FALSE(file_exists(out)) << c.object;

        // The build's own check: no stamp, so the build fails.
        std::string stamp = dir + "/check.stamp";
        command_result check = run_mkimage({"--check-link", "--decompressor-objects", dir + "/objects.rsp", stamp});
        EXPECT_EQ(check.exit_code, 1) << c.object << ": " << check.output;
        EXPECT_FALSE(file_exists(stamp)) << c.object;
    }
    // The build's objects alone pass.
    std::string stamp = dir + "/clean.stamp";
    command_result clean = run_mkimage({"--check-link", stamp});
    EXPECT_EQ(clean.exit_code, 0) << clean.output;
    EXPECT_TRUE(file_exists(stamp));
}
