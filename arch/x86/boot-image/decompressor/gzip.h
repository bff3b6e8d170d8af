// Inflating the gzip-wrapped kernel straight to its final area.
#pragma once

#include <stdint.h>

namespace boot {

// The input buffer size and the largest refill request.
constexpr uint64_t gzip_input_buffer_size = 0x4000;

// Inflates the gzip member at `input` (`length` bytes; input 0 means "read
// everything through the refill source") to physical address `output`.
// Every failure ends in fatal_error; the result is zlib's last status.
int32_t gzip_decompress(const uint8_t *input, int64_t length, uint64_t output);

// The refill source: the decompressor never has more input than the payload.
int64_t no_refill(uint8_t *buffer, uint64_t size);

// Sizes of zlib's two records in this build, as the heap must hold them.
uint64_t gzip_stream_record_size();
uint64_t gzip_working_storage_size();

} // namespace boot
