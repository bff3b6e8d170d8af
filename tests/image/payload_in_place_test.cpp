// The decompressor inflates the kernel upward from K while it reads the
// payload upward from K + extract_offset + payload_offset: the writer must
// never reach a payload byte not yet read. Checked over whole payloads as
// mkimage builds them, by inflating in small steps and measuring, after
// each, the room left between the last byte written and the first byte
// the step may still have needed.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string.h>

#include <string>
#include <vector>

#include "elf64.h"
#include "image_test_support.h"

using namespace image_test;

namespace {

struct in_place_run {
    std::vector<uint8_t> inflated;
    int64_t least_room = INT64_MIN;   // over every step; negative: overtaken
};

// Inflates the deflate stream of `payload` (after its 10-byte header) with
// `step` bytes of input at a time and room for all the output. A step may
// write anywhere up to its last output byte while it still needs input from
// where it began, so the room after a step is the place of the input at its
// start less the output at its end, both counted from K.
in_place_run inflate_in_place(const std::vector<uint8_t> &payload, uint64_t extract_offset,
                              uint64_t payload_offset, size_t decompressed_size, size_t step = 16)
{
    in_place_run run;
    run.inflated.resize(decompressed_size + 1);   // one more byte: no end past ISIZE
    z_stream s{};
    if (inflateInit2(&s, -MAX_WBITS) != Z_OK)
        return run;
    const uint64_t deflate_start = extract_offset + payload_offset + 10;
    s.next_in = const_cast<Bytef *>(payload.data() + 10);
    s.next_out = run.inflated.data();
    s.avail_out = static_cast<uInt>(run.inflated.size());
    size_t left = payload.size() - 10;
    int status = Z_OK;
    while (status == Z_OK) {
        uint64_t read_from = deflate_start + s.total_in;
        size_t give = left < step ? left : step;
        s.avail_in = static_cast<uInt>(give);
        status = inflate(&s, Z_NO_FLUSH);
        left -= give - s.avail_in;
        int64_t room = int64_t(read_from) - int64_t(s.total_out);
        if (room < run.least_room || run.least_room == INT64_MIN)
            run.least_room = room;
    }
    EXPECT_EQ(status, Z_STREAM_END);
    run.inflated.resize(s.total_out);
    inflateEnd(&s);
    return run;
}

uint64_t symbol(const std::vector<uint8_t> &elf_bytes, const char *name)
{
    mkimage::elf64_file elf(elf_bytes);
    const elf64_symbol *s = elf.find_symbol(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->st_value : 0;
}

// Runs the check over the image and linked decompressor mkimage made.
void check_in_place(const std::vector<uint8_t> &image, const std::vector<uint8_t> &decompressor,
                    const std::vector<uint8_t> &kernel)
{
    ASSERT_GT(image.size(), 0x400u);
    uint64_t S = (image[0x1F1] + 1) * 512ull;
    uint64_t payload_offset = le32(image, 0x248);
    uint64_t payload_length = le32(image, 0x24C);
    ASSERT_LE(S + payload_offset + payload_length, image.size());
    std::vector<uint8_t> payload(image.begin() + S + payload_offset,
                                 image.begin() + S + payload_offset + payload_length);
    uint64_t extract_offset = symbol(decompressor, "extract_offset");
    in_place_run run = inflate_in_place(payload, extract_offset, payload_offset, kernel.size());
    EXPECT_TRUE(run.inflated == kernel);
    EXPECT_GE(run.least_room, 0) << "the writer overtakes the unread payload; extract_offset 0x"
                                 << std::hex << extract_offset << ", payload 0x" << payload_length;
}

} // namespace

TEST(PayloadInPlace, TheBuildsImageLeavesTheUnreadPayloadAlone)
{
    check_in_place(read_file(FIXTURE_IMAGE), read_file(FIXTURE_DECOMPRESSOR), read_file(FIXTURE_KERNEL));
}

// Kernels of many blocks that strain the margin: a payload that only grows
// (random bytes, stored), one that barely grows (zeros), and the hard one:
// a long well-compressed stretch, which lets the writer close in, followed
// by random bytes, whose stored blocks bring it nearer with each header.
TEST(PayloadInPlace, WorstCaseKernelsLeaveTheUnreadPayloadAlone)
{
    constexpr uint64_t base = 0x1000000, at = 0x1000;
    const size_t MiB = size_t(1) << 20;
    auto zeros = [](size_t n) { return std::vector<uint8_t>(n, 0); };
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct shape {
        const char *name;
        std::vector<uint8_t> contents;
    } shapes[] = {
        {"kernel-like", kernel_like_bytes(12 * MiB, 11)},
        {"incompressible", random_bytes(12 * MiB, 12)},
        {"highly compressible", zeros(48 * MiB)},
        {"compressible, then incompressible", join(zeros(4 * MiB), random_bytes(16 * MiB, 13))},
        {"incompressible, then compressible", join(random_bytes(8 * MiB, 14), zeros(8 * MiB))},
    };
    std::string dir = scratch_directory("in-place");
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        elf_shape k;
        k.entry = base;
        k.file_size = at + c.contents.size();
        k.segments = {{1, at, base, base, c.contents.size(), c.contents.size()}};
        std::vector<uint8_t> kernel = make_elf(k);
        memcpy(kernel.data() + at, c.contents.data(), c.contents.size());
        write_file(dir + "/kernel.elf", kernel);
        command_result r = run_mkimage({"--decompressor-elf", dir + "/decompressor.elf",
                                        dir + "/kernel.elf", dir + "/out.img"},
                                       fixed_version_environment());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        check_in_place(read_file(dir + "/out.img"), read_file(dir + "/decompressor.elf"), kernel);
    }
}
