// The mkimage command: repeatable output, its refusals (each leaving no
// image behind), kernels it did not build itself, the --setup input and the
// link check of the decompressor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    // Segment 0 takes file bytes 0x1000 to 0x4000 and goes to distance 0 from the base. Segment 1
    // lies 0x4000 into the file and is linked exactly 0x4000 past the base, the largest distance
    // its offset allows. Cases below edit segments by index, so their order matters.
    k.segments = {
        {PT_LOAD, 0x1000, base, base, 0x3000, 0x3000},
        {PT_LOAD, 0x4000, base + 0x4000, base + 0x4000, 0x800, 0x100000},
        {PT_NOTE, 0x4800, 0, 0, 0x20, 0x20},
    };
    return k;
}

// What stood at an output's place before a run: it must survive every refusal.
const std::vector<uint8_t> stale_bytes = {1, 2, 3};

std::string stale_image(const std::string &dir, const char *name = "out.img")
{
    std::string path = dir + "/" + name;
    write_file(path, stale_bytes);
    return path;
}

// The names in `dir`, to see that a run left no temporary file behind.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives entries in no particular order. Sorting lets the result be compared with a
    // literal list, which must itself be in byte order.
    std::sort(names.begin(), names.end());
    return names;
}

// `kernel` with a section header table holding a null section and an empty
// symbol table: a vector of no symbols, whose data() may be null.
std::vector<uint8_t> with_empty_symbol_table(std::vector<uint8_t> kernel)
{
    // Rounds the table's offset up to a multiple of 8: a size of 0x5000 stays, 0x5001 becomes
    // 0x5008. Two headers of 64 bytes follow, the null one left all zero. The symbol table's
    // sh_size also stays 0, which is what makes it empty.
    uint64_t shoff = (kernel.size() + 7) & ~uint64_t(7);
    kernel.resize(shoff + 2 * 64, 0);
    uint8_t *symtab = kernel.data() + shoff + 64;
    symtab[4] = 2;                           // sh_type SHT_SYMTAB
    symtab[0x18] = static_cast<uint8_t>(shoff);   // sh_offset: anywhere inside the file
    symtab[0x38] = 24;                       // sh_entsize
    for (int i = 0; i < 8; i++)
        kernel[0x28 + i] = static_cast<uint8_t>(shoff >> (8 * i));   // e_shoff
    kernel[0x3A] = 64;                       // e_shentsize
    kernel[0x3C] = 2;                        // e_shnum
    return kernel;
}

// Runs under UndefinedBehaviorSanitizer: hostile input must not reach any.
const run_options sanitized = {MKIMAGE_UBSAN, ""};

} // namespace

TEST(MkimageCommand, SameInputsGiveTheSameBytes)
{
    std::string dir = scratch_directory("repeat");
    command_result a = run_mkimage({"--decompressor-elf", dir + "/a.elf", FIXTURE_KERNEL, dir + "/a.img"},
                                   fixed_version_environment());
    command_result b = run_mkimage({"--decompressor-elf", dir + "/b.elf", FIXTURE_KERNEL, dir + "/b.img"},
                                   fixed_version_environment());
    ASSERT_EQ(a.exit_code, 0) << a.output;
    ASSERT_EQ(b.exit_code, 0) << b.output;
    std::vector<uint8_t> first = read_file(dir + "/a.img");
    EXPECT_TRUE(first == read_file(dir + "/b.img"));
    EXPECT_TRUE(first == read_file(FIXTURE_IMAGE)) << "and the same as the build's image";
    // The linked decompressor too: nothing of the run's scratch names in it.
    EXPECT_TRUE(read_file(dir + "/a.elf") == read_file(dir + "/b.elf"));
    EXPECT_TRUE(read_file(dir + "/a.elf") == read_file(FIXTURE_DECOMPRESSOR));

    // Another date changes the version text and the checksum, nothing else.
    command_result c = run_mkimage({FIXTURE_KERNEL, dir + "/c.img"}, fixed_version_environment("0"));
    ASSERT_EQ(c.exit_code, 0) << c.output;
    std::vector<uint8_t> other = read_file(dir + "/c.img");
    ASSERT_EQ(other.size(), first.size());
    // The 16-bit field at 0x20E holds the version text's file offset less 0x200. The position
    // comes from the first image and is used on the other, which also shows that the text has not
    // moved.
    uint64_t text = le16(first, 0x20E) + 0x200u;
    EXPECT_STREQ(reinterpret_cast<const char *>(other.data() + text),
                 "4.2.0 (builder@ovren-ci) #42 SMP Thu Jan 1 00:00:00 UTC 1970");
    // Differences are allowed in two windows: 64 bytes from the text's start, and the last four
    // bytes of the file, the checksum. The two texts are 60 and 61 characters long ("Jan 1"
    // against "Nov 14"), so both fit with their terminator. The sizes were asserted equal first
    // because the loop indexes both images.
    for (uint64_t i = 0; i < first.size(); i++)
        if (first[i] != other[i])
            EXPECT_TRUE((i >= text && i < text + 64) || i >= first.size() - 4)
                << "byte 0x" << std::hex << i << " differs";
}

// The payload is deflated on as many threads as the run may use processors:
// one processor or all of them, the image is the same.
TEST(MkimageCommand, SameBytesOnOneProcessorAsOnAll)
{
    std::string dir = scratch_directory("processors");
    elf_shape k = foreign_kernel();
    std::vector<uint8_t> contents = kernel_like_bytes(3 << 20, 21);
    k.file_size = 0x1000 + contents.size();
    k.segments = {{PT_LOAD, 0x1000, base, base, contents.size(), contents.size()}};
    std::vector<uint8_t> kernel = make_elf(k);
    memcpy(kernel.data() + 0x1000, contents.data(), contents.size());
    write_file(dir + "/kernel.elf", kernel);
    // The prefix has no semicolon: taskset takes the env command that follows as its own and
    // starts it confined to processor 0. The second run has no prefix and may use whatever
    // processors the test itself may.
    command_result one = run_mkimage({dir + "/kernel.elf", dir + "/one.img"}, fixed_version_environment(),
                                     {"", "taskset -c 0"});
    command_result all = run_mkimage({dir + "/kernel.elf", dir + "/all.img"}, fixed_version_environment());
    ASSERT_EQ(one.exit_code, 0) << one.output;
    ASSERT_EQ(all.exit_code, 0) << all.output;
    std::vector<uint8_t> image = read_file(dir + "/all.img");
    EXPECT_TRUE(read_file(dir + "/one.img") == image);
    // Byte 0x1F1 counts the setup sectors after the boot sector, hence the 1 added: a value of 19
    // gives 20 * 512 = 0x2800, where the protected-mode part starts. The fields at 0x248 and 0x24C
    // are the payload's offset from there and its length.
    uint32_t S = (image[0x1F1] + 1) * 512;
    std::vector<uint8_t> payload(image.begin() + S + le32(image, 0x248),
                                 image.begin() + S + le32(image, 0x248) + le32(image, 0x24C));
    uint64_t consumed = 0;
    EXPECT_TRUE(gunzip(payload, &consumed) == kernel);
    // The gzip member must also end where the payload does; matching contents alone would let
    // trailing bytes through.
    EXPECT_EQ(consumed, payload.size());
}

TEST(MkimageCommand, RefusesASourceDateEpochThatIsNoDate)
{
    // The first group includes forms that strtoull would take in part or whole, such as a leading
    // space or a sign. The second goes through ways of being too large: 99999999999999999 fits 64
    // bits, but its year, about 3.2 billion, does not fit an int; 9223372036854775808 is one past
    // the signed 64-bit maximum; the last value exceeds 64 bits altogether.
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
    // Applies one change to a fresh foreign_kernel and then builds the file, so no case sees
    // another's edit and the headers describe the changed shape.
    auto with = [](auto change) {
        elf_shape k = foreign_kernel();
        change(k);
        return make_elf(k);
    };
    const std::string needed = "the kernel must be an ELF64 x86-64 executable (ET_EXEC, linked -static)";
    // Several cases sit one step past a limit. A segment of 0x1001 bytes at offset 0x4000 ends one
    // byte beyond the 0x5000-byte file; a memory size of 0x4001 reaches one byte into segment 1;
    // 586 headers of 56 bytes make 32816, past 32 KiB = 32768. The message is matched as well as
    // the exit code, so a kernel refused for another reason fails the test.
    struct refusal {
        const char *name;
        std::vector<uint8_t> kernel;
        std::string message;
    } cases[] = {
        {"empty file", {}, "not an ELF file: " + needed},
        {"text file", {'h', 'e', 'l', 'l', 'o', '\n'}, "not an ELF file: " + needed},
        {"ELF32", with([](elf_shape &k) { k.elf_class = 1; }), "a 32-bit ELF file: " + needed},
        {"big-endian", with([](elf_shape &k) { k.data = 2; }), "a big-endian ELF file: " + needed},
        {"i386", with([](elf_shape &k) { k.machine = 3; }),
         "an ELF file for machine 3, not x86-64: " + needed},
        {"object file", with([](elf_shape &k) { k.type = 1; }),
         "an object file (ET_REL), not a linked executable: " + needed},
        {"position-independent executable", with([](elf_shape &k) { k.type = 3; }),
         "a position-independent executable or shared library (ET_DYN): " + needed},
        {"nothing at 0x1000000",
         with([](elf_shape &k) { k.segments[0].paddr = k.segments[0].vaddr = k.entry = base + 0x1000; }),
         "first loadable segment linked at physical 0x1001000; it must be 0x1000000"},
        {"linked at 0x2000000",
         with([](elf_shape &k) {
             // Moves both loadable segments up by 0x1000000 and, below, the entry with them. Their
             // distance from each other and the match of entry and start are unchanged, which
             // leaves the link address as the one thing wrong.
             for (elf_segment &s : k.segments)
                 if (s.type == PT_LOAD)
                     s.paddr = s.vaddr = s.paddr + base;
             k.entry = 2 * base;
         }),
         "first loadable segment linked at physical 0x2000000; it must be 0x1000000"},
        {"destination above source", with([](elf_shape &k) { k.segments[1].paddr = base + 0x4001; }),
         "loadable segment 1 (p_paddr 0x1004001) is linked 0x4001 bytes past physical 0x1000000 "
         "but lies only 0x4000 bytes into the file"},
        {"segment below 0x1000000", with([](elf_shape &k) { k.segments[1].paddr = base - 0x1000; }),
         "first loadable segment linked at physical 0xfff000; it must be 0x1000000"},
        // Memory without file bytes still needs its place.
        {"BSS-only segment at 0",
         with([](elf_shape &k) { k.segments.push_back({PT_LOAD, 0x158, 0, 0, 0, 0x1000}); }),
         "first loadable segment linked at physical 0x0; it must be 0x1000000"},
        {"destination into a later source",
         with([](elf_shape &k) {
             // Measured from 0x1000000, segment 0 is written to 0 up to 0x3000, while segment 1's
             // file bytes now start at 0x2800, so the first move would destroy them. The address
             // is lowered along with the offset: left at 0x4000, it would break the other rule,
             // that a destination lies no further along than its source.
             k.segments[1].offset = 0x2800;
             k.segments[1].paddr = k.segments[1].vaddr = base + 0x2800;
         }),
         "loadable segment 0 (p_paddr 0x1000000) would overwrite the file bytes of loadable segment 1 "
         "before they are moved"},
        // The next segment's source just as any later one's.
        {"destination into the source after the next",
         with([](elf_shape &k) {
             // The new segment 1 has its source at 0x4000 and goes to 0x3000, clear of segment 0's
             // destination, and the old segment 1 becomes segment 2. The collision is then between
             // segments 0 and 2, which a check of direct neighbours would miss.
             k.segments.insert(k.segments.begin() + 1, {PT_LOAD, 0x4000, base + 0x3000, base + 0x3000, 0x800, 0x800});
             k.segments[2].offset = 0x2800;
             k.segments[2].paddr = k.segments[2].vaddr = base + 0x2800;
             k.segments[2].filesz = k.segments[2].memsz = 0x800;
         }),
         "loadable segment 0 (p_paddr 0x1000000) would overwrite the file bytes of loadable segment 2"},
        {"entry inside the segment", with([](elf_shape &k) { k.entry = base + 0x10; }),
         "is not the start of the segment linked at physical 0x1000000 (0x1000000): the kernel is "
         "entered at that segment's first byte"},
        {"entry inside a higher-half segment",
         with([](elf_shape &k) {
             // The entry may be the segment's virtual or physical start. Here the two differ, and
             // 0x10 past the virtual one is neither.
             k.segments[0].vaddr = 0xffffffff81000000;
             k.entry = k.segments[0].vaddr + 0x10;
         }),
         "is not the start of the segment linked at physical 0x1000000"},
        {"segment past the end of the file", with([](elf_shape &k) { k.segments[1].filesz = 0x1001; }),
         "loadable segment 1 (p_paddr 0x1004000): its 0x1001 bytes at file offset 0x4000 lie outside the file"},
        // The decompressor allocates e_phnum x 56 bytes, ending strictly below its heap's end.
        {"586 program headers",
         with([](elf_shape &k) { k.segments.resize(586, {PT_NOTE, 0x4800, 0, 0, 0x20, 0x20}); }),
         "586 program headers (32816 bytes) do not fit the decompressor's 32 KiB heap"},
        {"entry segment without file bytes", with([](elf_shape &k) { k.segments[0].filesz = 0; }),
         "has no bytes in the file to start the kernel with"},
        {"memory ranges overlap", with([](elf_shape &k) { k.segments[0].memsz = 0x4001; }),
         "loadable segment 1 (p_paddr 0x1004000): its memory overlaps that of loadable segment 0"},
        {"BSS-only segment over another's memory",
         with([](elf_shape &k) { k.segments.push_back({PT_LOAD, 0, base + 0x2000, base + 0x2000, 0, 0x10}); }),
         "its memory overlaps that of loadable segment 0"},
        {"a directory", {}, "is a directory, not a file"},
    };
    std::string dir = scratch_directory("refusals");
    for (const refusal &c : cases) {
        std::string kernel = dir + "/kernel.elf";
        // The path may hold a file or a directory from the round before. unlink removes the one
        // and rmdir the other; the call that does not apply fails and is ignored, so the cases can
        // stand in any order.
        unlink(kernel.c_str());
        rmdir(kernel.c_str());
        if (std::string(c.name) == "a directory")
            mkdir(kernel.c_str(), 0700);
        else
            write_file(kernel, c.kernel);
        std::string out = stale_image(dir);
        std::string elf = stale_image(dir, "decompressor.elf");
        command_result r = run_mkimage({"--decompressor-elf", elf, kernel, out},
                                       fixed_version_environment(), sanitized);
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.output;
        // rfind with position 0 finds the text at the very start or not at all, so the output has
        // to begin with the error line and name the kernel.
        EXPECT_EQ(r.output.rfind("mkimage: error: kernel " + kernel, 0), 0u) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        // UndefinedBehaviorSanitizer prints "runtime error" on standard error and by default
        // carries on, so the exit code alone could hide it. The search works because run_mkimage
        // joins standard error to the output unless told otherwise.
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << c.name << ": " << r.output;
        EXPECT_EQ(read_file(out), stale_bytes) << c.name << ": the earlier image was not kept";
        EXPECT_EQ(read_file(elf), stale_bytes) << c.name << ": the earlier ELF was not kept";
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"decompressor.elf", "kernel.elf", "out.img"}))
            << c.name;
    }
}

TEST(MkimageCommand, TakesEveryKernelTheDecompressorCanLoad)
{
    auto with = [](auto change) {
        elf_shape k = foreign_kernel();
        change(k);
        return make_elf(k);
    };
    struct kernel_case {
        const char *name;
        std::vector<uint8_t> kernel;
    } cases[] = {
        // 585 x 56 = 32,760 bytes end below the heap's end.
        {"585 program headers",
         with([](elf_shape &k) { k.segments.resize(585, {PT_NOTE, 0x4800, 0, 0, 0x20, 0x20}); })},
        // Moves nothing and reads nothing, wherever its offset points.
        {"BSS-only segment beyond the file",
         with([](elf_shape &k) {
             // Without file bytes there is nothing to read at the offset, so a value far outside
             // the file is accepted. The memory starts 0x200000 from the base, past segment 1's
             // end at 0x4000 + 0x100000 = 0x104000, and so overlaps nothing.
             k.segments.push_back({PT_LOAD, 0x7FFFFFFF0000, base + 0x200000, base + 0x200000, 0, 0x3000});
         })},
        {"empty symbol table", with_empty_symbol_table(make_elf(foreign_kernel()))},
        // Empty loadable segments (no memory, no file bytes), as an unused
        // PHDRS entry of a linker script gives: at p_paddr 0 and an offset
        // inside another segment's destination, last (GNU ld) or first (gold).
        {"empty segment at 0 last, its offset inside a destination",
         with([](elf_shape &k) { k.segments.push_back({PT_LOAD, 0x158, 0, 0, 0, 0}); })},
        {"empty segment at 0 first",
         with([](elf_shape &k) { k.segments.insert(k.segments.begin(), {PT_LOAD, 0x1000, 0, 0, 0, 0}); })},
        {"empty segment at 0x1000000 before the entry's",
         with([](elf_shape &k) { k.segments.insert(k.segments.begin(), {PT_LOAD, 0x4000, base, base, 0, 0}); })},
    };
    std::string dir = scratch_directory("accepted");
    for (const kernel_case &c : cases) {
        write_file(dir + "/kernel.elf", c.kernel);
        command_result r = run_mkimage({dir + "/kernel.elf", dir + "/out.img"}, fixed_version_environment(),
                                       sanitized);
        EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << c.name << ": " << r.output;
    }
}

TEST(MkimageCommand, RefusesAKernelOver4GiBBeforeReadingIt)
{
    std::string dir = scratch_directory("huge");
    std::string kernel = dir + "/kernel.elf";
    write_file(kernel, make_elf(foreign_kernel()));
    // Sparse: no disk space, and the refusal must come before any read.
    ASSERT_EQ(truncate(kernel.c_str(), 0x100000001), 0);
    // The file is 4 GiB and one byte, the smallest size over the limit, and ulimit -v (in KiB)
    // holds the run to about 1 GB of address space. An attempt to load the file would end in a
    // memory error, not in the message expected here. The semicolon makes ulimit a command of the
    // same shell, whose limits the tool inherits.
    command_result r = run_mkimage({kernel, dir + "/out.img"}, fixed_version_environment(),
                                   {"", "ulimit -v 1000000;"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(": file larger than 4 GiB"), std::string::npos) << r.output;
    EXPECT_FALSE(file_exists(dir + "/out.img"));
}

TEST(MkimageCommand, RunningOutOfMemoryIsAnError)
{
    std::string dir = scratch_directory("memory");
    std::string kernel = dir + "/kernel.elf";
    write_file(kernel, make_elf(foreign_kernel()));
    ASSERT_EQ(truncate(kernel.c_str(), 512 << 20), 0);   // a 512 MiB kernel in 256 MiB
    std::string out = stale_image(dir);
    command_result r = run_mkimage({kernel, out}, fixed_version_environment(), {"", "ulimit -v 262144;"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    // Exhausted memory has to end as an ordinary refusal with its own message and exit code 1. An
    // uncaught std::bad_alloc would abort the program, and neither would match.
    EXPECT_NE(r.output.find("mkimage: error: out of memory"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(out), stale_bytes);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"kernel.elf", "out.img"}));
}

// Outputs that would overwrite or replace what this run did not make.
TEST(MkimageCommand, NeverReplacesAFileItDidNotMake)
{
    std::string dir = scratch_directory("outputs");
    std::string kernel = dir + "/kernel.elf";
    std::vector<uint8_t> kernel_bytes = make_elf(foreign_kernel());
    write_file(kernel, kernel_bytes);
    std::string setup = dir + "/setup.elf";
    write_file(setup, read_file(SETUP_ELF));
    // The hard link shares the kernel's inode under another name, which comparing paths would not
    // reveal. The symbolic link's target is relative and so resolves inside the scratch directory.
    ASSERT_EQ(link(kernel.c_str(), (dir + "/hard-link.img").c_str()), 0);
    ASSERT_EQ(symlink("kernel.elf", (dir + "/symlink.img").c_str()), 0);
    // An ordinary open of a FIFO for writing waits for a reader, and there is none here: the tool
    // has to look at the file's type first, or the test would hang.
    ASSERT_EQ(mkfifo((dir + "/fifo.img").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/directory.img").c_str(), 0700), 0);
    std::string stale = stale_image(dir, "earlier.img");

    // Sameness is tested under three spellings: the identical path, a detour through "./" and a
    // hard link. In the last case new.img does not exist yet, so there is no inode to compare and
    // the two paths have to be recognised as one by other means. The cases share one directory
    // without a reset, because a refusal changes nothing.
    struct refusal {
        const char *name;
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {"image is the kernel", {kernel, kernel}, "is the input"},
        {"image is the kernel by another name", {kernel, dir + "/./kernel.elf"}, "is the input"},
        {"image is a hard link to the kernel", {kernel, dir + "/hard-link.img"}, "is the input"},
        {"image is a symbolic link", {kernel, dir + "/symlink.img"}, "not a regular file"},
        {"image is a FIFO", {kernel, dir + "/fifo.img"}, "not a regular file"},
        {"image is a directory", {kernel, dir + "/directory.img"}, "not a regular file"},
        {"image is the setup", {"--setup", setup, kernel, setup}, "is the input"},
        {"decompressor ELF is the kernel", {"--decompressor-elf", kernel, kernel, dir + "/new.img"},
         "is the input"},
        {"decompressor ELF is the image", {"--decompressor-elf", stale, kernel, stale}, "are the same file"},
        {"decompressor ELF is the new image",
         {"--decompressor-elf", dir + "/./new.img", kernel, dir + "/new.img"}, "are the same file"},
    };
    for (const refusal &c : cases) {
        command_result r = run_mkimage(c.arguments, fixed_version_environment());
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    }
    EXPECT_EQ(read_file(kernel), kernel_bytes);
    EXPECT_EQ(read_file(setup), read_file(SETUP_ELF));
    EXPECT_EQ(read_file(stale), stale_bytes);
    struct stat st;
    // lstat looks at the link itself; stat would follow it to kernel.elf and report a regular
    // file.
    EXPECT_TRUE(lstat((dir + "/symlink.img").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(stat((dir + "/fifo.img").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(stat((dir + "/directory.img").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    // new.img is not in the list: refused cases named it and must not have made it. Both links
    // still stand under their own names.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"directory.img", "earlier.img", "fifo.img",
                                                      "hard-link.img", "kernel.elf", "setup.elf",
                                                      "symlink.img"}));
}

TEST(MkimageCommand, ReplacesAnEarlierImageWholeAndTakesLongNames)
{
    std::string dir = scratch_directory("replace");
    std::string kernel = dir + "/kernel.elf";
    write_file(kernel, make_elf(foreign_kernel()));
    std::string out = stale_image(dir);
    // 0640 is unlike the 0644 that a newly created file commonly gets under umask 022, so a run
    // that swapped in a new file without copying the mode would be noticed below.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    command_result r = run_mkimage({kernel, out}, fixed_version_environment());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_GT(read_file(out).size(), 0x400u);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's mode is kept";

    // A name as long as the file system allows: the temporary name is not longer.
    std::string longest = dir + "/" + std::string(251, 'x') + ".img";
    // 251 characters and the four of the extension make 255, the longest name common Linux file
    // systems take. A temporary name formed by appending to the output's name would be too long to
    // create.
    std::string longest_elf = dir + "/" + std::string(251, 'y') + ".elf";
    command_result l = run_mkimage({"--decompressor-elf", longest_elf, kernel, longest},
                                   fixed_version_environment());
    ASSERT_EQ(l.exit_code, 0) << l.output;
    EXPECT_GT(read_file(longest).size(), 0x400u);
    EXPECT_FALSE(read_file(longest_elf).empty());
    EXPECT_EQ(names_in(dir).size(), 4u) << "kernel, two images, one ELF: no temporary file left";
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
    // The image ends in a checksum stored without the CRC's final inversion. Running the CRC over
    // the whole file, those four bytes included, brings the register to 0, and crc32's own final
    // inversion turns that into 0xFFFFFFFF. A changed byte gives another value.
    EXPECT_EQ(crc32_of(f, 0, f.size()), 0xFFFFFFFFu);
}

TEST(MkimageCommand, TakesTheEntryAsVirtualOrPhysicalStart)
{
    std::string dir = scratch_directory("entry");
    // Both values name the same first byte: one is segment 0's virtual address, set below, the
    // other its physical one, which stays at 0x1000000.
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
    // The field at 0x1F4 counts the protected-mode part in units of 16 bytes. Together with the
    // setup area it must give the file's exact size, so nothing may follow it and the part's
    // length is a multiple of 16.
    EXPECT_EQ((f[0x1F1] + 1u) * 512 + le32(f, 0x1F4) * 16u, f.size());
    EXPECT_EQ(le32(f, 0xAA), S + 0x210u);
    EXPECT_EQ(le32(f, S - 32), S - 32 + 10);
    EXPECT_STREQ(reinterpret_cast<const char *>(f.data() + le16(f, 0x20E) + 0x200),
                 "4.2.0 (builder@ovren-ci) #42 SMP Tue Nov 14 22:13:20 UTC 2023");
    EXPECT_GT(le16(f, 0x224), 0x268u + 0x2345u + 0x1000u) << "heap_end_ptr past the setup's BSS";

    std::string out = stale_image(dir);
    command_result bad = run_mkimage({"--setup", SETUP_SIGNATURE_NOT_LAST, FIXTURE_KERNEL, out},
                                     fixed_version_environment(), sanitized);
    EXPECT_EQ(bad.exit_code, 1) << bad.output;
    EXPECT_NE(bad.output.find("setup_signature its last item"), std::string::npos) << bad.output;
    EXPECT_EQ(read_file(out), stale_bytes);

    // A section whose bytes lie past the end of the file, and one whose
    // address range wraps past the top of the address space.
    struct bad_section {
        const char *name;
        uint32_t field;      // offset inside the section header
        uint64_t value;      // 0: past the end of the file
        const char *message;
    };
    const bad_section bad_sections[] = {
        {"outside", 0x18, 0, "lies outside the file"},
        {"wrapping", 0x10, ~0ull, "lies outside the setup segment"},
    };
    for (const bad_section &b : bad_sections) {
        SCOPED_TRACE(b.name);
        std::vector<uint8_t> elf = read_file(SETUP_ELF);
        ASSERT_GE(elf.size(), 64u);
        uint64_t shoff = le64(elf, 0x28);
        uint16_t shnum = le16(elf, 0x3C);
        bool moved = false;
        // Takes the first section that holds program data, is loaded and is not empty: type 1 at
        // +4, bit 2 in the flags at +8, a size other than 0 at +0x20. A patched field in an empty
        // or unloaded section might have no effect.
        for (uint16_t i = 0; i < shnum; i++) {
            uint64_t sh = shoff + 64ull * i;
            if (le32(elf, sh + 4) == 1 && (le64(elf, sh + 8) & 2) && le64(elf, sh + 0x20) != 0) {
                // The offset for the "outside" case depends on the file's length, so the table
                // carries 0 and the value is worked out here as 0x1000 past the end. The
                // "wrapping" case sets the address to ~0, where adding even one byte wraps to 0.
                uint64_t value = b.value ? b.value : elf.size() + 0x1000;   // SHT_PROGBITS, SHF_ALLOC
                for (int k = 0; k < 8; k++)
                    elf[sh + b.field + k] = static_cast<uint8_t>(value >> (8 * k));
                moved = true;
                break;
            }
        }
        // Without a patched section the setup would be intact and the run below would test
        // nothing.
        ASSERT_TRUE(moved);
        std::string path = dir + "/" + b.name + ".elf";
        write_file(path, elf);
        command_result r = run_mkimage({"--setup", path, FIXTURE_KERNEL, out},
                                       fixed_version_environment(), sanitized);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find(b.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
        EXPECT_EQ(read_file(out), stale_bytes);
    }
}

TEST(MkimageCommand, LinkCheckRefusesAddressesNothingRelocates)
{
    std::vector<uint8_t> list = read_file(DECOMPRESSOR_OBJECTS_RSP);
    ASSERT_FALSE(list.empty());
    std::string offenders = OFFENDER_OBJECTS;
    std::vector<std::string> objects;
    // Splits the list at its colons. With "a.o:bb.o" (8 characters) the first piece is 0 to 3; the
    // next search fails, so end becomes 8 and the piece is 4 to 8; start is then 9 and the loop
    // stops.
    for (size_t start = 0, end; start <= offenders.size(); start = end + 1) {
        end = offenders.find(':', start);
        if (end == std::string::npos)
            end = offenders.size();
        objects.push_back(offenders.substr(start, end - start));
    }
    // The three relocation types store an absolute address, 64 or 32 bits wide, which is wrong
    // once the code runs anywhere but where it was linked. One object has such an address in its
    // data, the other has them in its code, and the messages must name both type and section.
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
        EXPECT_EQ(read_file(out), stale_bytes) << c.object;

        // The build's own check: no stamp, so the build fails.
        std::string stamp = dir + "/check.stamp";
        // A second route to the same refusal: --check-link takes no kernel and writes a stamp file
        // in place of an image.
        command_result check = run_mkimage({"--check-link", "--decompressor-objects", dir + "/objects.rsp", stamp});
        EXPECT_EQ(check.exit_code, 1) << c.object << ": " << check.output;
        EXPECT_FALSE(file_exists(stamp)) << c.object;
    }
    // The build's objects alone pass.
    std::string stamp = dir + "/clean.stamp";
    // Run without --decompressor-objects, this is the control: the check succeeds and leaves its
    // stamp, so the failures above come from the added object and not from the way the command is
    // called.
    command_result clean = run_mkimage({"--check-link", stamp});
    EXPECT_EQ(clean.exit_code, 0) << clean.output;
    EXPECT_TRUE(file_exists(stamp));
}

// Real linkers give an unused PHDRS entry of a linker script an empty
// loadable segment at p_paddr 0: GNU ld puts it last, its offset inside the
// first segment's place, gold first. The test kernel linked so by each is
// wrapped (and booted by the QEMU checks).
TEST(MkimageCommand, TakesTheTestKernelWithASparePhdrsEntryFromGnuLdAndGold)
{
    struct linker_case {
        const char *linker;
        const char *kernel;
        bool spare_first;
    } cases[] = {{"GNU ld", SPARE_KERNEL_BFD, false}, {"gold", SPARE_KERNEL_GOLD, true}};
    std::string dir = scratch_directory("spare-phdr");
    for (const linker_case &c : cases) {
        SCOPED_TRACE(c.linker);
        std::vector<uint8_t> kernel = read_file(c.kernel);
        ASSERT_GE(kernel.size(), 64u);
        // The empty segment as that linker makes it.
        std::vector<uint64_t> loads;
        // Collects the file position of every PT_LOAD header in table order: the count is at 0x38,
        // the table's offset at 0x20, and an entry takes 56 bytes.
        for (uint16_t i = 0; i < le16(kernel, 0x38); i++) {
            uint64_t ph = le64(kernel, 0x20) + 56ull * i;
            if (le32(kernel, ph) == PT_LOAD)
                loads.push_back(ph);
        }
        // With a single entry, front and back would be the same header, and the spare one could
        // not be told from the real one.
        ASSERT_GE(loads.size(), 2u);
        uint64_t spare = c.spare_first ? loads.front() : loads.back();
        // These check the fixture, not the tool: if a linker stopped emitting the empty segment,
        // the run below would pass without testing it.
        EXPECT_EQ(le64(kernel, spare + 0x18), 0u) << "p_paddr";
        EXPECT_EQ(le64(kernel, spare + 0x20), 0u) << "p_filesz";
        EXPECT_EQ(le64(kernel, spare + 0x28), 0u) << "p_memsz";
        // The first segment's place is 0 up to its p_filesz, so the spare one's p_offset must be
        // smaller. In gold's kernel the spare entry is itself the front one, with p_filesz 0, and
        // the comparison could not hold.
        if (!c.spare_first)
            EXPECT_LT(le64(kernel, spare + 8), le64(kernel, loads.front() + 0x20))
                << "p_offset inside the first segment's place";

        std::string out = dir + "/" + c.linker + ".img";
        command_result r = run_mkimage({c.kernel, out}, fixed_version_environment(), sanitized);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
        std::vector<uint8_t> f = read_file(out);
        uint32_t S = (f[0x1F1] + 1) * 512;
        std::vector<uint8_t> payload(f.begin() + S + le32(f, 0x248),
                                     f.begin() + S + le32(f, 0x248) + le32(f, 0x24C));
        uint64_t consumed = 0;
        EXPECT_TRUE(gunzip(payload, &consumed) == kernel);
    }
}

// The setup is read with a bound: a device or pipe that never ends, or a
// file far larger than any setup, is refused before it fills the memory,
// and the message names the setup.
TEST(MkimageCommand, ReadsTheSetupWithABound)
{
    std::string dir = scratch_directory("setup-bound");
    std::string large = dir + "/large.elf";
    write_file(large, read_file(SETUP_ELF));
    // A real setup stretched to one byte over 16 MiB: its headers are intact, so the size is what
    // gets it refused.
    ASSERT_EQ(truncate(large.c_str(), (16 << 20) + 1), 0);   // sparse
    std::string directory = dir + "/setup.d";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string text = dir + "/notes.txt";
    write_file(text, {'s', 'e', 't', 'u', 'p', '\n'});
    struct refusal {
        std::string setup;
        std::string message;
    } cases[] = {
        {"/dev/zero", "setup /dev/zero: file larger than 16 MiB"},
        {large, "setup " + large + ": file larger than 16 MiB"},
        {directory, "setup " + directory + " is a directory, not a file"},
        {text, "setup " + text + ": not an ELF file: the setup must be an ELF64 file linked with setup.ld"},
        {FIXTURE_KERNEL, std::string("setup ") + FIXTURE_KERNEL +
                             ": symbol setup_entry missing: the setup must be an ELF64 file linked with setup.ld"},
        {dir + "/missing.elf", "cannot read setup " + dir + "/missing.elf: No such file or directory"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.setup);
        std::string out = stale_image(dir);
        // Limits the address space to 400000 KiB. /dev/zero has no end, so reading it without a
        // bound would run into the limit and give a different error.
        command_result r = run_mkimage({"--setup", c.setup, FIXTURE_KERNEL, out}, fixed_version_environment(),
                                       {MKIMAGE_TOOL, "ulimit -v 400000;"});
        EXPECT_EQ(r.exit_code, 1) << r.output;
        EXPECT_NE(r.output.find("mkimage: error: " + c.message), std::string::npos) << r.output;
        EXPECT_EQ(read_file(out), stale_bytes);
    }
    // A pipe of a real setup is read whole.
    command_result piped = run_mkimage({"--setup", "/dev/stdin", FIXTURE_KERNEL, dir + "/piped.img"},
                                       fixed_version_environment(),
                                       {"", std::string("exec < ") + SETUP_ELF + ";"});
    // exec with a bare redirection replaces the shell's own standard input, which the tool
    // inherits and opens as /dev/stdin. The equality below needs SETUP_ELF to be the setup that
    // the fixture image was built with.
    ASSERT_EQ(piped.exit_code, 0) << piped.output;
    EXPECT_TRUE(read_file(dir + "/piped.img") == read_file(FIXTURE_IMAGE));
}

TEST(MkimageCommand, HelpAndItsCommandLine)
{
    command_result help = run_mkimage({"--help"}, {}, {"", "", true});
    EXPECT_EQ(help.exit_code, 0) << help.output;
    EXPECT_EQ(help.output.rfind("Usage: mkimage [OPTION]... KERNEL IMAGE\n", 0), 0u) << help.output;
    // One line per option for users, saying what it does; the build's own are not offered.
    for (const char *line : {"\n  --setup SETUP_ELF        use SETUP_ELF (linked with setup.ld) as the real-mode setup\n",
                             "\n  --decompressor-elf FILE  also write the decompressor as linked, with symbols, to FILE\n",
                             "\n  -h, --help               print this help and exit\n"})
        EXPECT_NE(help.output.find(line), std::string::npos) << line;
    EXPECT_EQ(help.output.find("--check-link"), std::string::npos);
    EXPECT_EQ(help.output.find("--decompressor-objects"), std::string::npos);
    EXPECT_EQ(run_mkimage({"-h"}, {}, {"", "", true}).output, help.output);

    struct refusal {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"--foo", FIXTURE_KERNEL, "out.img"}, "mkimage: unrecognized option '--foo'\n"},
        {{"-x", FIXTURE_KERNEL, "out.img"}, "mkimage: invalid option -- 'x'\n"},
        {{"--setup"}, "mkimage: option '--setup' requires an argument\n"},
        {{}, "mkimage: missing KERNEL and IMAGE\n"},
        {{FIXTURE_KERNEL}, "mkimage: missing IMAGE\n"},
        {{FIXTURE_KERNEL, "a.img", "b.img"}, "mkimage: unexpected argument 'b.img'\n"},
    };
    for (const refusal &c : cases) {
        command_result r = run_mkimage(c.arguments);
        // Mistakes in the command line exit with 2, where a refused input exits with 1.
        EXPECT_EQ(r.exit_code, 2) << c.message << r.output;
        EXPECT_EQ(r.output, std::string(c.message) + "Try 'mkimage --help' for more information.\n");
        // Runs the same command again without standard error. An empty result shows that the
        // message went there in full and that none of it reached standard output.
        EXPECT_EQ(run_mkimage(c.arguments, {}, {"", "", true}).output, "") << "said on standard error";
    }

    // "--" ends the options: what follows is a file's name.
    std::string dir = scratch_directory("double-dash");
    write_file(dir + "/--kernel", read_file(FIXTURE_KERNEL));
    // The names have to reach the tool with their leading dashes, and a directory in front would
    // hide them, so the shell first changes into the scratch directory.
    command_result r = run_mkimage({"--", "--kernel", "--out.img"}, fixed_version_environment(),
                                   {"", "cd '" + dir + "';"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(read_file(dir + "/--out.img") == read_file(FIXTURE_IMAGE));
    // Options after the files are options still.
    command_result late = run_mkimage({FIXTURE_KERNEL, dir + "/late.img", "--setup", SETUP_ELF},
                                      fixed_version_environment());
    ASSERT_EQ(late.exit_code, 0) << late.output;
}
