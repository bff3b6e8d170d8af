// The gzip and ELF step of decompress_kernel, on the host fakes, against
// host zlib: for every payload the decompressor stops with the message the
// payload calls for and has written exactly what zlib inflates from it
// (also when zlib fails part-way), and nothing after it. An inflated kernel
// that the image build accepts is loaded with each segment in its place;
// for one it refuses the decompressor's loading has no contract, so only the
// gzip step runs.
//
// Input: the payload as the image build would embed it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zlib.h>

#include <asm/bootparam.h>
#include <asm/elf64.h>

#include "decompressor/decompress_kernel.h"
#include "decompressor/globals.h"
#include "decompressor/gzip.h"
#include "fake_machine.h"
#include "fake_uart.h"
#include "fuzz_support.h"
#include "kernel_elf_check.h"
#include "payload_builder.h"
#include "test_support.h"

namespace {

constexpr size_t max_payload = 4096;
// Deflate expands at most 1032 times: the output area holds any payload's
// output, and what follows it is watched for stray writes.
constexpr size_t area_size = 8 << 20;
constexpr size_t watched_after = 0x10000;
constexpr uint8_t prefill = 0xC7;
const char console_option[] = "earlyprintk=serial,0x3f8,115200";

struct reference {
    const char *failure = nullptr;   // the decompressor's message, or none
    bool inflated = false;           // inflate ran (output below is meaningful)
    uint64_t length = 0;
};

// The decompressor's gzip rules (magic, method, a skipped file name, the
// other flags ignored) and host zlib's raw inflate in one call, as the
// decompressor inflates the whole payload at once.
reference inflate_like_the_decompressor(const uint8_t *data, size_t size, uint8_t *out)
{
    reference r;
    if (size <= 9 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 8) {
        r.failure = "Not a gzip file";
        return r;
    }
    size_t at = 10;
    if (data[3] & 0x08) {
        while (at < size && data[at] != 0)
            at++;
        if (at == size) {
            r.failure = "header error";
            return r;
        }
        at++;
    }
    z_stream s{};
    fuzz::require(inflateInit2(&s, -MAX_WBITS) == Z_OK, "harness: inflateInit2");
    s.next_in = const_cast<Bytef *>(data + at);
    s.avail_in = static_cast<uInt>(size - at);
    s.next_out = out;
    s.avail_out = area_size;
    int result = at == size ? Z_OK : inflate(&s, Z_NO_FLUSH);
    fuzz::require(s.avail_out != 0, "harness: output area too small");
    r.inflated = true;
    r.length = s.total_out;
    if (result == Z_OK && s.avail_in == 0)
        r.failure = "read error";
    else if (result != Z_STREAM_END)
        r.failure = "uncompression error";
    inflateEnd(&s);
    return r;
}

uint8_t *output_area()
{
    static void *area = [] {
        void *p = nullptr;
        fuzz::require(posix_memalign(&p, 0x200000, area_size) == 0, "harness: out of memory");
        return p;
    }();
    return static_cast<uint8_t *>(area);
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs decompress_kernel, or only its gzip step; true when it halted.
bool run_decompressor(const uint8_t *data, size_t size, uint8_t *heap, uint8_t *output,
                      bool gzip_step_only)
{
    boot_params bp{};
    test::set_cmd_line(bp, console_option);
    uint64_t out = reinterpret_cast<uintptr_t>(output);
    if (gzip_step_only) {
        boot::boot_params_ptr() = &bp;
        return test::halts([&] { boot::gzip_decompress(data, static_cast<int64_t>(size), out); });
    }
    return test::halts([&] {
        fuzz::require(decompress_kernel(&bp, heap, data, size, out) == out,
                      "the entry is not the output address");
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > max_payload)
        return 0;
    static uint8_t *inflated = static_cast<uint8_t *>(malloc(area_size));
    uint8_t *output = output_area();
    reference ref = inflate_like_the_decompressor(data, size, inflated);
    uint64_t written = ref.inflated ? ref.length : 0;
    memset(output, prefill, written + watched_after);

    fuzz::bytes kernel(inflated, inflated + written);
    bool elf = !ref.failure && written >= 4 && memcmp(inflated, "\x7f" "ELF", 4) == 0;
    mkimage::kernel_facts facts;
    bool accepted = elf && mkimage::check_kernel_elf(kernel, &facts).empty();
    const char *expected = ref.failure ? ref.failure
                           : elf       ? nullptr
                                       : "Kernel is not a valid ELF file";

    uint8_t *heap = fuzz::fresh_decompressor();
    fake::uart_8250 uart(0x3F8);
    bool halted = run_decompressor(data, size, heap, output, elf && !accepted);

    if (expected) {
        fuzz::require(halted, "the decompressor went on where it must stop");
        std::string stop = std::string("\r\n\r\n") + expected + "\r\n\r\n -- System halted";
        fuzz::require(ends_with(uart.transmitted, stop),
                      "the decompressor stopped with another message");
    } else {
        fuzz::require(!halted, "the decompressor stopped on a payload zlib inflates");
    }
    if (accepted)
        fuzz::require(fuzz::segments_in_place(kernel, output),
                      "a segment of an accepted kernel is not in its place");
    else
        fuzz::require(memcmp(output, inflated, written) == 0,
                      "the decompressor inflated other bytes than zlib");
    for (size_t i = 0; i < watched_after; i++)
        fuzz::require(output[written + i] == prefill, "the decompressor wrote past zlib's output");
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    // A small kernel the image build accepts, and bytes that are no ELF.
    bytes kernel = test::build_elf({{PT_LOAD, 0x200, 0x1000000, 0x180, 0x400},
                                    {PT_LOAD, 0x400, 0x1000400, 0x100, 0x100},
                                    {PT_NOTE, 0x500, 0x1000500, 0x10, 0x10}},
                                   0x600, test::content::pattern);
    bytes text = text_bytes("no kernel here, just text text text text");
    test::gzip_options named;
    named.flags = 0x08;
    named.name = "vmlinux";
    bytes stored = test::gzip(kernel, {.level = 0});
    bytes truncated(stored.begin(), stored.begin() + stored.size() / 2);
    return {
        stored,
        test::gzip(kernel),
        test::gzip(kernel, named),
        test::gzip(text, {.level = 0}),
        test::gzip(text),
        truncated,
        {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'},
        {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 3},
    };
}

} // namespace fuzz
