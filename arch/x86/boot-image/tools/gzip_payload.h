// The payload container: the kernel deflated into one gzip member (RFC 1952)
// with no optional fields, modification time 0, extra flags 2 and operating
// system 3, and the standard trailer.
//
// The kernel is deflated in blocks of gzip_payload_block bytes, each by its
// own zlib stream at the highest level, primed with the 32 KiB before it as
// its dictionary, so that matches reach across the cut as in one stream. A
// block but the last ends in a sync flush (an empty stored block), which
// leaves it on a byte boundary without ending the deflate stream; the blocks
// laid end to end are one deflate stream. The CRC-32 is combined from the
// blocks'. The cuts depend on the kernel's length alone, so the bytes are
// the same on any number of threads, and a kernel of one block gives what
// one deflate call gives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace mkimage {

// The ten header bytes every payload starts with.
inline constexpr uint8_t gzip_payload_header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3};

// 128 KiB: a cut costs a few bytes of sync marker and what matching loses
// across it (the dictionary keeps that small), and a kernel of a few MiB
// already keeps every processor busy.
inline constexpr size_t gzip_payload_block = size_t(1) << 17;

// Takes the payload's bytes, in order, one piece at a time; returns "" or
// why it cannot take them, which ends the compression.
using payload_sink = std::function<std::string(const uint8_t *bytes, size_t size)>;

// The processors this process may run on (its CPU affinity), at least 1.
unsigned processors_available();

// Deflates the `size` bytes at `data` into the payload and hands it to
// `sink`, on `threads` threads (0: one per available processor). At most
// four blocks per thread wait for the sink, so the memory used beside
// `data` stays under 1 MiB per thread. Returns "" on success, else why not.
std::string gzip_payload(const uint8_t *data, size_t size, unsigned threads, const payload_sink &sink);

// The same, the payload collected in `payload`.
std::string gzip_payload(const std::vector<uint8_t> &data, std::vector<uint8_t> *payload,
                         unsigned threads = 0);

} // namespace mkimage
