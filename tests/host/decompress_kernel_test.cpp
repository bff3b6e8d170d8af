// decompress_kernel end to end on the host: real gzip payloads made with the
// host zlib, inflated into 2 MiB-aligned memory with the 32 KiB heap, the
// console on a fake UART and a fake text screen.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "decompressor/decompress_kernel.h"
#include "decompressor/elf_load.h"
#include "decompressor/globals.h"
#include "decompressor/gzip.h"
#include "decompressor/heap.h"
#include "fake_crtc.h"
#include "fake_machine.h"
#include "fake_uart.h"
#include "payload_builder.h"
#include "test_support.h"

namespace {

using test::bytes;

// Feeds decompress_kernel gzip payloads made from synthetic ELF images and compares the output
// memory, the serial text and the screen with what a correct load gives. The fixture resets the
// decompressor's globals, fills the output with one known byte and aims a boot record at a serial
// command line; each test then builds an ELF, compresses it and calls run(). Expected memory is
// computed by replaying the same load over the same fill byte, so stray writes show up as well as
// wrong ones. Two tables reuse the fixture: payloads that must load, and conditions that must halt
// with a given message.
constexpr uint8_t prefill = 0xC7;

// A small kernel: overlapping moves, an odd-sized segment, a PT_NOTE and a
// zero-sized PT_LOAD whose moves would each damage a checked area.
const std::vector<test::segment> small_kernel_segments = {
    {PT_LOAD, 0x2000, 0x1000000, 0x5000, 0x5000},
    {PT_LOAD, 0x8000, 0x1006000, 0x3123, 0x5000},
    {PT_NOTE, 0xC000, 0x1010000, 0x100, 0x100},
    {PT_LOAD, 0xD000, 0x100A000, 0, 0x1000},
    {PT_LOAD, 0xE000, 0x100B000, 0x2000, 0x2000},
};
// The last segment's file bytes end at 0xE000 + 0x2000 = 0x10000, so the file carries 0x2000 more
// bytes that belong to no segment.
constexpr uint64_t small_kernel_size = 0x12000;

const char *const success_output =
    "early console in decompress_kernel\n"
    "\nDecompressing Ovren... Parsing ELF... done.\nBooting the kernel.\n";

// Turns console text into what the UART should have been sent: "a\nb" becomes "a\r\nb". The
// carriage return goes in before the newline is copied, and an empty string stays empty.
std::string serial(const char *text)
{
    std::string s;
    for (const char *p = text; *p; p++) {
        if (*p == '\n')
            s += '\r';
        s += *p;
    }
    return s;
}

// Does its work in the constructor, so that declaring it as a member is enough to reset the
// globals at a fixed point of the fixture's construction.
struct fresh_machine {
    fresh_machine() { test::reset_decompressor_state(); }
};

class DecompressKernel : public ::testing::Test {
protected:
    // A fatal assertion here makes gtest skip the test body, so no test runs with unmapped or
    // misaligned output memory. The checks therefore come before the memset that writes to it.
    void SetUp() override
    {
        ASSERT_TRUE(output.ok());
        ASSERT_EQ(output.address() % 0x200000, 0u);
        test::set_cmd_line(bp, cmd_line.c_str());
        // With all eight bits set, a test can see both effects at once: 0xFF without bit 1 is
        // 0xFD.
        bp.hdr.loadflags = 0xFF;
        // An 80x25 colour screen, blank, with the cursor on line 2.
        test::blank_text_screen(bp);
        // screen_text() starts reading at this same line; change the two together.
        bp.screen_info.orig_y = 2;
        // The fill is neither zero nor left to chance, so memory that was cleared by mistake
        // differs from memory that was left alone.
        std::memset(output.data(), prefill, output.size());
    }

    // The output address is a parameter, not taken from the fixture, because some tests load at a
    // later boundary or into a larger block of their own.
    uint64_t run(const bytes &payload, uint64_t out)
    {
        return decompress_kernel(&bp, heap.start(), payload.data(), payload.size(), out);
    }

    // Everything the screen shows from line 2 on, lines joined by '\n'.
    std::string screen_text()
    {
        // Rows are read one by one, so text wider than 80 columns would come back split in two.
        std::string text;
        for (int y = 2; y < 25; y++) {
            std::string line = test::screen_line(0xB8000, 80, y);
            // A blank row gives npos, and npos + 1 wraps to 0, so the whole row is erased and an
            // empty line remains.
            line.erase(line.find_last_not_of(' ') + 1);
            text += line + "\n";
        }
        // Drops the newlines of the empty rows below the text, which is why expected strings end
        // without one. A blank screen gives an empty string by the same wrap to 0.
        text.erase(text.find_last_not_of('\n') + 1);
        return text;
    }

    // Checks from the load address to the end of the output block, not just the segments, so
    // writes behind the kernel are caught too. Bytes below the address are not compared. The
    // address must lie inside the fixture's output, and a failure returns from this helper but not
    // from the calling test.
    void expect_loaded(const bytes &elf, const std::vector<test::segment> &segments, uint64_t at)
    {
        // For a load at the second boundary this is 0x400000 - 0x200000 = 0x200000 bytes of fill.
        bytes before(output.size() - (at - output.address()), prefill);
        bytes expected = test::expected_after_load(elf, segments, before);
        ASSERT_EQ(0, std::memcmp(output.data() + (at - output.address()), expected.data(), expected.size()));
    }

    // Must stay the first member: members are constructed in declaration order, so the globals are
    // reset before the fake devices and the heap are set up.
    fresh_machine fresh_;
    // The port of ttyS0, which the fixture's command line selects.
    fake::uart_8250 uart{0x3F8};
    fake::crtc crtc{0x3D4};
    test::guarded_heap heap;
    // Room for two 2 MiB boundaries, so the same kernel can also be loaded at the second one.
    test::low_memory output{0x400000};
    // The boot record points at this string's characters, so it has to stay unchanged for as long
    // as the record is in use.
    std::string cmd_line = "quiet earlyprintk=serial,ttyS0,115200";
    boot_params bp{};
};

TEST_F(DecompressKernel, LoadsTheSegmentsAndReportsOnBothConsoles)
{
    bytes elf = test::build_elf(small_kernel_segments, small_kernel_size, test::content::pattern);
    bytes payload = test::gzip(elf);

    // The returned entry point is the load address itself.
    EXPECT_EQ(run(payload, output.address()), output.address());

    expect_loaded(elf, small_kernel_segments, output.address());
    EXPECT_EQ(uart.transmitted, serial(success_output));
    EXPECT_EQ(screen_text(), "early console in decompress_kernel\n"
                             "\n"
                             "Decompressing Ovren... Parsing ELF... done.\n"
                             "Booting the kernel.");
    EXPECT_EQ(bp.screen_info.orig_x, 0);
    EXPECT_EQ(bp.screen_info.orig_y, 6);
    EXPECT_EQ(crtc.cursor(), 6 * 80);
    EXPECT_EQ(bp.hdr.loadflags, 0xFD);   // bit 1 cleared, the rest kept
    // No block may stay allocated after success, and with the count at zero the next free address
    // must be back at the heap's start.
    EXPECT_EQ(boot::heap_live_count, 0);
    EXPECT_EQ(boot::heap_next, reinterpret_cast<uintptr_t>(heap.start()));
    EXPECT_EQ(boot::heap_end(), boot::heap_start() + 0x8000);
}

// The payload is a function because the ELF is built inside the test; the offset must be a
// multiple of 2 MiB, or the load is refused.
struct accepted_case {
    const char *what;
    std::function<bytes(const bytes &elf)> payload;
    uint64_t output_offset;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
// Failure output then shows the case's name instead of its raw bytes.
void PrintTo(const accepted_case &c, std::ostream *os) { *os << c.what; }

class DecompressKernelAccepts : public DecompressKernel,
                                public ::testing::WithParamInterface<accepted_case> {};

// Each form of payload must give the same memory and the same serial text as the plain one.
TEST_P(DecompressKernelAccepts, SameKernelInPlace)
{
    bytes elf = test::build_elf(small_kernel_segments, small_kernel_size, test::content::pattern);
    uint64_t at = output.address() + GetParam().output_offset;
    EXPECT_EQ(run(GetParam().payload(elf), at), at);
    expect_loaded(elf, small_kernel_segments, at);
    EXPECT_EQ(uart.transmitted, serial(success_output));
}

// The names double as gtest test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    PayloadForms, DecompressKernelAccepts,
    ::testing::Values(
        accepted_case{"file_name_skipped",
                      [](const bytes &elf) {
                          // Flag 0x08 announces a zero-terminated file name after the ten-byte
                          // header; the deflate data begins behind it.
                          return test::gzip(elf, {.flags = 0x08, .name = "vmlinux-4.2.0"});
                      },
                      0},
        accepted_case{"trailer_not_checked",
                      [](const bytes &elf) {
                          // The trailer is the last eight bytes, four for each value. XOR with a
                          // nonzero constant changes a byte whatever it held, so both values are
                          // sure to be wrong.
                          bytes p = test::gzip(elf);
                          p[p.size() - 8] ^= 0x5A;   // CRC-32
                          p[p.size() - 1] ^= 0x01;   // ISIZE
                          return p;
                      },
                      0},
        accepted_case{"stored_blocks",
                      [](const bytes &elf) { return test::gzip(elf, {.level = 0}); }, 0},
        accepted_case{"second_2MiB_boundary", [](const bytes &elf) { return test::gzip(elf); },
                      0x200000}),
    [](const auto &info) { return std::string(info.param.what); });

TEST_F(DecompressKernel, ExtraFieldIsHandedToInflate)
{
    // The extra field's length bytes and contents are not skipped: they are
    // read as deflate data. This one is built to be a complete final stored
    // block: XLEN 0xFE01 makes the bytes 01 FE FD 01 02, a stored block of
    // 0xFDFE bytes, which carry a kernel of their own. The real deflate
    // stream after the field holds a different kernel and is never reached.
    const std::vector<test::segment> inner_segments = {{PT_LOAD, 0x1000, 0x1000000, 0x3000, 0x3000}};
    // The size is the stored block's length, so the block carries this ELF exactly.
    bytes inner = test::build_elf(inner_segments, 0xFDFE, test::content::pattern);
    for (uint64_t i = 0x1000; i < 0x4000; i++)
        inner[i] ^= 0xFF;   // unlike the outer kernel's bytes
    // The block's length is FE FD, that is 0xFDFE, with its first byte coming from XLEN; 01 02 is
    // 0x0201, the complement deflate requires.
    bytes extra = {0xFD, 0x01, 0x02};
    extra.insert(extra.end(), inner.begin(), inner.end());
    // 3 + 0xFDFE = 0xFE01. Another size would change XLEN and with it the block's first bytes.
    ASSERT_EQ(extra.size(), 0xFE01u);
    bytes outer = test::build_elf(small_kernel_segments, small_kernel_size, test::content::pattern);

    run(test::gzip(outer, {.flags = 0x04, .extra = extra}), output.address());

    expect_loaded(inner, inner_segments, output.address());
}

TEST_F(DecompressKernel, MostProgramHeadersThatFitTheHeap)
{
    // 585 x 56 = 32,760 bytes end below the heap's end; the gzip step has
    // released everything, so the whole heap is free again.
    const std::vector<test::segment> segments = {{PT_LOAD, 0x9000, 0x1000000, 0x2345, 0x2345}};
    // The segment's data starts at 0x9000 = 36,864, beyond the space that 585 program headers
    // take.
    bytes elf = test::build_elf(segments, 0xC000, test::content::pattern, 585);
    run(test::gzip(elf), output.address());
    expect_loaded(elf, segments, output.address());
}

TEST_F(DecompressKernel, EmptySegmentsOfUnusedPhdrsEntriesMoveNothing)
{
    // A linker script's unused PHDRS entry: a loadable segment with no file
    // bytes and no memory at p_paddr 0, so its destination would lie 16 MiB
    // below the output. GNU ld puts it last, its offset inside the first
    // segment's destination; gold puts it first.
    const std::vector<test::segment> gnu_ld = {
        {PT_LOAD, 0x2000, 0x1000000, 0x5000, 0x5000},
        {PT_LOAD, 0x8000, 0x1006000, 0x3123, 0x5000},
        {PT_LOAD, 0x158, 0, 0, 0},
    };
    const std::vector<test::segment> gold = {
        {PT_LOAD, 0x2000, 0, 0, 0},
        {PT_LOAD, 0x2000, 0x1000000, 0x5000, 0x5000},
        {PT_LOAD, 0x8000, 0x1006000, 0x3123, 0x5000},
    };
    // Both orders run on one fixture, so the second load also starts from the globals the first
    // one left.
    for (const auto *segments : {&gnu_ld, &gold}) {
        bytes elf = test::build_elf(*segments, 0xC000, test::content::pattern);
        // The previous round left its kernel here, while the expected memory is computed from
        // untouched fill.
        std::memset(output.data(), prefill, output.size());
        EXPECT_EQ(run(test::gzip(elf), output.address()), output.address());
        expect_loaded(elf, *segments, output.address());
    }
}

TEST_F(DecompressKernel, TwentyMiBKernelInflatesWithinThe32KiBHeap)
{
    // zlib's own window would need 32 KiB of the heap on top of its state;
    // the heap is exactly 32 KiB with an inaccessible page after it.
    std::vector<test::segment> segments = test::kernel_like_segments();
    bytes elf = test::build_elf(segments, test::kernel_like_file_size, test::content::mixed);
    bytes payload = test::gzip(elf, {.level = 6});
    // The fixture's 4 MiB cannot hold this kernel, so the test maps 22 MiB of its own.
    test::low_memory big(0x1600000);
    ASSERT_TRUE(big.ok());
    std::memset(big.data(), prefill, big.size());

    EXPECT_EQ(run(payload, big.address()), big.address());

    bytes expected = test::expected_after_load(elf, segments, bytes(big.size(), prefill));
    EXPECT_EQ(0, std::memcmp(big.data(), expected.data(), expected.size()));
    EXPECT_EQ(uart.transmitted, serial(success_output));
    EXPECT_EQ(boot::heap_live_count, 0);
}

TEST_F(DecompressKernel, SentinelRepairRunsBeforeTheCommandLineIsRead)
{
    // Two command lines whose addresses share their low 32 bits: the repair
    // clears ext_cmd_line_ptr, so only the one below 4 GiB is seen.
    test::low_memory low(0x1000, test::low_memory::at_address{0x40000000});
    // The low half is 0x40000000, as for the other block, and the high half is 0x3000, the value
    // put in ext_cmd_line_ptr below.
    test::low_memory high(0x1000, test::low_memory::at_address{0x300040000000});
    ASSERT_TRUE(low.ok() && high.ok());
    std::strcpy(reinterpret_cast<char *>(low.data()), "earlyprintk=ttyS0");
    std::strcpy(reinterpret_cast<char *>(high.data()), "earlyprintk=ttyS1");
    fake::uart_8250 second(0x2F8);
    bytes payload = test::gzip(test::build_elf(small_kernel_segments, small_kernel_size,
                                               test::content::pattern));

    // With 0 the record is taken as it is, the high address is used and ttyS1 gets the text. With
    // 0xFF the high half is cleared first, which leads to the low string and ttyS0.
    for (uint8_t sentinel : {uint8_t(0), uint8_t(0xFF)}) {
        uart.transmitted.clear();
        second.transmitted.clear();
        // SetUp does not run between rounds, so the port chosen by the round before is cleared by
        // hand.
        boot::early_serial_port() = 0;
        bp.hdr.cmd_line_ptr = 0x40000000;
        bp.ext_cmd_line_ptr = 0x3000;
        bp.sentinel = sentinel;
        // A marker in a field the repair clears: it survives sentinel 0 and is gone after 0xFF.
        bp.kbd_status = 0x20;
        run(payload, output.address());
        EXPECT_EQ(bp.sentinel, 0);
        EXPECT_EQ(bp.kbd_status, sentinel ? 0 : 0x20);
        EXPECT_EQ(bp.hdr.cmd_line_ptr, 0x40000000u);
        const fake::uart_8250 &used = sentinel ? uart : second;
        EXPECT_EQ(used.transmitted, serial(success_output)) << "sentinel " << int(sentinel);
    }
}

// Declared ahead because the two types need each other: the case's function takes the fixture, and
// the fixture is parameterised by the case.
class DecompressKernelStops;

// Stops: what was printed before the stop, and the message.
struct stop_case {
    const char *what;
    // Runs before the call and may change its arguments through the references; what it leaves
    // alone keeps the default of a good payload, output and heap.
    std::function<void(DecompressKernelStops &, bytes &payload, const uint8_t *&data, uint64_t &length,
                       uint64_t &out, uint8_t *&heap)>
        prepare;
    // The text between the first line and the message; it pins down how far the work got.
    const char *progress;
    const char *message;
};

void PrintTo(const stop_case &c, std::ostream *os) { *os << c.what; }

class DecompressKernelStops : public DecompressKernel,
                              public ::testing::WithParamInterface<stop_case> {
public:
    // Public so that the table's lambdas, which are not members, can reach the protected heap.
    uint8_t *heap_start() { return heap.start(); }
};

TEST_P(DecompressKernelStops, WithTheMessageOnBothConsoles)
{
    const stop_case &c = GetParam();
    bytes payload = test::gzip(test::build_elf(small_kernel_segments, small_kernel_size,
                                               test::content::pattern));
    const uint8_t *data = nullptr;
    uint64_t length = 0;
    uint64_t out = output.address();
    uint8_t *heap_arg = heap.start();
    c.prepare(*this, payload, data, length, out, heap_arg);
    // Null and 0 mean "use the payload". The pointer is taken only now because the preparation may
    // have resized or replaced the vector.
    if (data == nullptr && length == 0) {
        data = payload.data();
        length = payload.size();
    }
    // Null already stands for the default, so address 1 asks for a true null pointer. It is
    // replaced before the call, and the length stays 0.
    if (data == reinterpret_cast<const uint8_t *>(1))   // "no input at all"
        data = nullptr;

    EXPECT_TRUE(test::halts([&] { decompress_kernel(&bp, heap_arg, data, length, out); }));

    std::string expected = std::string("early console in decompress_kernel\n") + c.progress +
                           "\n\n" + c.message + "\n\n -- System halted";
    EXPECT_EQ(uart.transmitted, serial(expected.c_str()));
    // The screen shows the same text, the message two lines above the last.
    std::string shown = screen_text();
    EXPECT_NE(shown.find(std::string(c.message) + "\n\n -- System halted"), std::string::npos) << shown;
}

const char *const decompressing = "\nDecompressing Ovren... ";
// For failures after the ELF check. A payload that is no ELF file stops earlier, with the shorter
// text.
const char *const parsing = "\nDecompressing Ovren... Parsing ELF... ";

// Makes the heap look partly used: 0x3FFF puts the next free address at heap + 0x4001. The cases
// rely on decompress_kernel keeping an address that is already set.
void preset_heap_next(uint8_t *heap, uint64_t used_from_end)
{
    boot::heap_next = reinterpret_cast<uintptr_t>(heap) + boot::heap_size - used_from_end;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DecompressKernelStops,
    ::testing::Values(
        stop_case{"output_not_2MiB_aligned",
                  [](auto &, auto &, auto &, auto &, uint64_t &out, auto &) { out += 0x100000; }, "",
                  "Destination address inappropriately aligned"},
        stop_case{"heap_above_64TiB",
                  [](auto &, auto &, auto &, auto &, auto &, uint8_t *&heap) {
                      // 0x400000000000 is 2^46, exactly 64 TiB, so the limit itself is already
                      // refused.
                      heap = reinterpret_cast<uint8_t *>(0x400000000000);   // never touched
                  },
                  "", "Destination address too large"},
        stop_case{"output_address_0", [](auto &, auto &, auto &, auto &, uint64_t &out, auto &) { out = 0; },
                  decompressing, "Out of memory while allocating output buffer"},
        stop_case{"no_input_and_no_room_for_a_buffer",
                  [](DecompressKernelStops &f, auto &, const uint8_t *&data, auto &, auto &, auto &) {
                      data = reinterpret_cast<const uint8_t *>(1);
                      // Leaves 16,383 bytes, one short of 16 KiB.
                      preset_heap_next(f.heap_start(), 0x3FFF);
                  },
                  decompressing, "Out of memory while allocating input buffer"},
        stop_case{"no_input_reads_nothing",
                  [](auto &, auto &, const uint8_t *&data, auto &, auto &, auto &) {
                      data = reinterpret_cast<const uint8_t *>(1);
                  },
                  decompressing, "Not a gzip file"},
        stop_case{"no_room_for_the_stream_record",
                  [](DecompressKernelStops &f, auto &, auto &, auto &, auto &, auto &) {
                      // Leaves exactly the record's size, and that is still refused: a block may
                      // not reach up to the heap's end.
                      preset_heap_next(f.heap_start(), boot::gzip_stream_record_size());
                  },
                  decompressing, "Out of memory while allocating z_stream"},
        stop_case{"no_room_for_the_working_storage",
                  [](DecompressKernelStops &f, auto &, auto &, auto &, auto &, auto &) {
                      // The record fits here, and the working storage then fails on the same
                      // boundary.
                      preset_heap_next(f.heap_start(),
                                       boot::gzip_stream_record_size() + boot::gzip_working_storage_size());
                  },
                  decompressing, "Out of memory while allocating workspace"},
        stop_case{"nine_bytes",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) { payload.resize(9); },
                  decompressing, "Not a gzip file"},
        stop_case{"header_only",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) { payload.resize(10); },
                  decompressing, "read error"},
        stop_case{"wrong_magic",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) { payload[1] = 0x8C; },
                  decompressing, "Not a gzip file"},
        stop_case{"not_deflate",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) { payload[2] = 7; },
                  decompressing, "Not a gzip file"},
        stop_case{"input_ends_inside_the_file_name",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) {
                      // Ten header bytes with the name flag set, then seven letters and no
                      // terminating zero.
                      payload = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 2, 3, 'v', 'm', 'l', 'i', 'n', 'u', 'x'};
                  },
                  decompressing, "header error"},
        stop_case{"truncated_deflate_data",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) {
                      payload.resize(payload.size() / 2);
                  },
                  decompressing, "read error"},
        stop_case{"invalid_deflate_data",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) {
                      // Keeps the valid header, so the failure comes from the deflate data. The
                      // low bits of 0xFF mark a final block of the reserved type.
                      payload.resize(10);
                      payload.insert(payload.end(), 64, 0xFF);   // block type 3
                  },
                  decompressing, "uncompression error"},
        stop_case{"not_an_elf_file",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) {
                      // Valid gzip data, so inflating succeeds and the stop comes from the check
                      // of the ELF header.
                      bytes text(0x3000, 'k');
                      payload = test::gzip(text);
                  },
                  decompressing, "Kernel is not a valid ELF file"},
        stop_case{"program_headers_do_not_fit_the_heap",
                  [](auto &, bytes &payload, auto &, auto &, auto &, auto &) {
                      // 586 x 56 = 32,816 bytes, 48 more than the heap holds; one header fewer is
                      // the case that loads.
                      payload = test::gzip(test::build_elf({{PT_LOAD, 0x9000, 0x1000000, 0x100, 0x100}},
                                                           0xC000, test::content::pattern, 586));
                  },
                  parsing, "Failed to allocate space for phdrs"}),
    [](const auto &info) { return std::string(info.param.what); });

} // namespace
