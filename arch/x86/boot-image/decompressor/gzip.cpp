#include "gzip.h"

#include <asm/hw.h>

#include "console.h"
#include "heap.h"

#include <zlib.h>
// zlib's internal state, to switch off its own sliding window (below).
// Only its types are used; ZLIB_INTERNAL marks a declaration not called here.
#ifndef ZLIB_INTERNAL
#define ZLIB_INTERNAL
#endif
#include <inftrees.h>
#include <inflate.h>

namespace boot {

namespace {

constexpr uint8_t gzip_magic_0 = 0x1F;
constexpr uint8_t gzip_magic_1 = 0x8B;
constexpr uint8_t gzip_method_deflate = 8;
constexpr uint8_t gzip_flag_name = 0x08;
constexpr int64_t gzip_fixed_header = 10;
// zlib counts input and output in 32 bits: "unbounded" output is 4 GiB - 1.
constexpr uint64_t zlib_count_max = 0xFFFFFFFF;

// zlib's allocation requests. The inflate state goes into the working
// storage allocated beforehand; anything else (the 1-byte "window", below)
// comes from the heap.
struct zlib_allocator {
    void *working_storage;
    bool working_storage_given;
};

voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    zlib_allocator *a = static_cast<zlib_allocator *>(opaque);
    if (!a->working_storage_given && uint64_t(items) * size == sizeof(inflate_state)) {
        a->working_storage_given = true;
        return a->working_storage;
    }
    return heap_alloc(uint64_t(items) * size);
}

void zlib_free(voidpf opaque, voidpf address)
{
    // The working storage is released with the stream record afterwards.
    if (address != static_cast<zlib_allocator *>(opaque)->working_storage)
        heap_free(address);
}

// zlib keeps a sliding window of its own: whenever inflate returns with
// output written and the stream not finished under Z_FINISH, it allocates
// 2^wbits bytes and copies the latest output there. inflateInit2 leaves the
// window unused (size 0, no buffer), and it is wbits that sizes it: with
// wbits 0 zlib asks for a single byte instead of 32 KiB, which the heap
// could not hold beside the state. The window is never read, because the
// whole kernel is inflated by one call into memory, where back-references
// are resolved.
void switch_off_window(z_stream *stream)
{
    inflate_state *state = reinterpret_cast<inflate_state *>(stream->state);
    state->wsize = 0;
    state->window = Z_NULL;
    state->wbits = 0;
}

} // namespace

uint64_t gzip_stream_record_size() { return sizeof(z_stream); }
uint64_t gzip_working_storage_size() { return sizeof(inflate_state); }

int64_t no_refill(uint8_t *, uint64_t)
{
    return -1;
}

int32_t gzip_decompress(const uint8_t *input, int64_t length, uint64_t output)
{
    if (output == 0)
        fatal_error("Out of memory while allocating output buffer");

    uint8_t *input_buffer = const_cast<uint8_t *>(input);
    bool own_input_buffer = false;
    if (input == nullptr) {
        input_buffer = static_cast<uint8_t *>(heap_alloc(gzip_input_buffer_size));
        if (input_buffer == nullptr)
            fatal_error("Out of memory while allocating input buffer");
        own_input_buffer = true;
        length = 0;
    }

    z_stream *stream = static_cast<z_stream *>(heap_alloc(sizeof(z_stream)));
    if (stream == nullptr)
        fatal_error("Out of memory while allocating z_stream");
    void *working_storage = heap_alloc(sizeof(inflate_state));
    if (working_storage == nullptr)
        fatal_error("Out of memory while allocating workspace");

    if (length == 0)
        length = no_refill(input_buffer, gzip_input_buffer_size);

    if (length <= 9 || input_buffer[0] != gzip_magic_0 || input_buffer[1] != gzip_magic_1 ||
        input_buffer[2] != gzip_method_deflate)
        fatal_error("Not a gzip file");

    // Only the file name is skipped; the extra field, header CRC and comment
    // flags are not looked at.
    uint8_t flags = input_buffer[3];
    const uint8_t *next_in = input_buffer + gzip_fixed_header;
    int64_t available_in = length - gzip_fixed_header;
    if (flags & gzip_flag_name) {
        for (;;) {
            if (available_in <= 0)
                fatal_error("header error");
            available_in--;
            if (*next_in++ == 0)
                break;
        }
    }

    zlib_allocator allocator = {working_storage, false};
    stream->zalloc = zlib_alloc;
    stream->zfree = zlib_free;
    stream->opaque = &allocator;
    stream->next_in = const_cast<Bytef *>(next_in);
    stream->avail_in = static_cast<uInt>(
        uint64_t(available_in) < zlib_count_max ? uint64_t(available_in) : zlib_count_max);
    stream->next_out = hw::phys(output);
    uint64_t unbounded = ~uint64_t(0) - output;
    stream->avail_out = static_cast<uInt>(unbounded < zlib_count_max ? unbounded : zlib_count_max);

    int result = inflateInit2(stream, -MAX_WBITS);
    if (result == Z_OK)
        switch_off_window(stream);

    while (result == Z_OK) {
        if (stream->avail_in == 0) {
            int64_t refill = no_refill(input_buffer, gzip_input_buffer_size);
            if (refill < 0)
                fatal_error("read error");
            stream->next_in = input_buffer;
            stream->avail_in = static_cast<uInt>(refill);
        }
        result = inflate(stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END)
            break;
        if (result != Z_OK)
            fatal_error("uncompression error");
    }

    inflateEnd(stream);
    heap_free(working_storage);
    heap_free(stream);
    if (own_input_buffer)
        heap_free(input_buffer);
    return result;
}

} // namespace boot
