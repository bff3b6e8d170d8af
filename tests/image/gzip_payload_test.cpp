// The payload compressor: one gzip member with the fixed header and the
// standard trailer, whose bytes do not depend on the number of threads, and
// which gives what one deflate call gives while the kernel fits one block.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "gzip_payload.h"
#include "image_test_support.h"

using namespace image_test;

namespace {

constexpr size_t block = mkimage::gzip_payload_block;

std::vector<uint8_t> payload_of(const std::vector<uint8_t> &data, unsigned threads)
{
    // A reported problem fails the test without stopping it, so the caller still gets whatever was
    // written.
    std::vector<uint8_t> payload;
    std::string problem = mkimage::gzip_payload(data, &payload, threads);
    EXPECT_EQ(problem, "") << threads << " threads";
    return payload;
}

// One deflate call at level 9 with zlib's own gzip wrapper, the header's
// time, extra flags and system then set as the payload has them.
std::vector<uint8_t> one_deflate_call(const std::vector<uint8_t> &data)
{
    z_stream s{};
    // Adding 16 to the window bits (15, a 32 KiB window) makes zlib write a gzip header and
    // trailer instead of its own.
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst-case size, so the single Z_FINISH call below can reach
    // Z_STREAM_END without more output space.
    std::vector<uint8_t> out(deflateBound(&s, data.size()));
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    // Bytes 4 to 9 are the time (4), extra flags (1) and system (1). The trailer's CRC covers the
    // uncompressed data alone, so it stays valid after this change.
    memcpy(out.data() + 4, mkimage::gzip_payload_header + 4, 6);
    return out;
}

} // namespace

TEST(GzipPayload, OneMemberOfTheSameBytesOnAnyNumberOfThreads)
{
    // The sizes sit on both sides of a block boundary, and the multi-block inputs include short
    // last blocks as well as a whole number of blocks.
    struct input {
        const char *name;
        std::vector<uint8_t> data;
    } inputs[] = {
        {"empty", {}},
        {"one byte", {0x7F}},
        {"one block less a byte", kernel_like_bytes(block - 1, 1)},
        {"one block", kernel_like_bytes(block, 2)},
        {"one block and a byte", kernel_like_bytes(block + 1, 3)},
        {"kernel-like, many blocks, the last one short", kernel_like_bytes(37 * block + 12345, 4)},
        {"random, many blocks", random_bytes(9 * block + 7, 5)},
        {"zeros, many blocks", std::vector<uint8_t>(40 * block, 0)},
    };
    for (const input &in : inputs) {
        SCOPED_TRACE(in.name);
        std::vector<uint8_t> payload = payload_of(in.data, 1);
        // 10 bytes of header plus 8 of trailer is the least a member can hold; stopping here keeps
        // the reads below in range.
        ASSERT_GE(payload.size(), 18u);
        EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 10),
                  (std::vector<uint8_t>{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3}));
        uint64_t consumed = 0;
        EXPECT_TRUE(gunzip(payload, &consumed) == in.data) << "zlib checks the CRC-32 and ISIZE";
        EXPECT_EQ(consumed, payload.size()) << "the trailer ends the member";
        // The last four bytes hold the input length modulo 2^32, which equals the plain size for
        // inputs this small.
        EXPECT_EQ(le32(payload, payload.size() - 4), in.data.size());
        // The one-thread payload is the reference that the other thread counts must match byte for
        // byte.
        for (unsigned threads : {2u, 3u, 8u, 0u})
            EXPECT_TRUE(payload_of(in.data, threads) == payload) << threads << " threads";
        if (in.data.size() <= block)
            EXPECT_TRUE(payload == one_deflate_call(in.data)) << "one block is one deflate call";
    }
}

TEST(GzipPayload, ASinkThatFailsEndsTheCompression)
{
    std::vector<uint8_t> data = kernel_like_bytes(64 * block, 6);
    for (unsigned threads : {1u, 4u}) {
        std::atomic<int> pieces = 0;
        std::string problem = mkimage::gzip_payload(
            data.data(), data.size(), threads, [&](const uint8_t *, size_t) {
                // The third piece is refused out of 64 blocks of input, so plenty of work remains.
                // A count above 3 would show that pieces were still delivered after the error.
                return ++pieces == 3 ? std::string("disk full") : std::string();
            });
        EXPECT_EQ(problem, "disk full") << threads << " threads";
        EXPECT_EQ(pieces, 3) << "nothing handed on after the refusal";
    }
}
