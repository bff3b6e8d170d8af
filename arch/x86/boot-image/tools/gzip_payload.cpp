#include "gzip_payload.h"

#include <string.h>

#include <zlib.h>

namespace mkimage {

std::string gzip_payload(const std::vector<uint8_t> &data, std::vector<uint8_t> *payload)
{
    // One deflate call takes at most 4 GiB - 1 in and out; the kernel check
    // has bounded the input.
    if (data.size() > 0xFFFFFFFFull)
        return "kernel too large to compress";
    z_stream stream{};
    // windowBits 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "deflateInit2 failed";
    uLong bound = deflateBound(&stream, data.size());
    if (bound > 0xFFFFFFFFul) {
        deflateEnd(&stream);
        return "kernel too large to compress";
    }
    std::vector<uint8_t> out(bound);
    stream.next_in = const_cast<Bytef *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&stream, Z_FINISH);
    size_t length = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return "deflate failed";
    out.resize(length);
    // zlib writes this header for level 9 on Unix without deflateSetHeader.
    // Time, extra flags and system are set anyway, so the payload never
    // depends on zlib's build; with flags 0 no header CRC covers them.
    if (out.size() < sizeof gzip_payload_header + 8 || memcmp(out.data(), gzip_payload_header, 4) != 0)
        return "deflate produced an unexpected gzip header";
    memcpy(out.data(), gzip_payload_header, sizeof gzip_payload_header);
    *payload = std::move(out);
    return "";
}

} // namespace mkimage
