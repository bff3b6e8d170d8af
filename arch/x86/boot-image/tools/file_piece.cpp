#include "file_piece.h"

#include <zlib.h>

namespace mkimage {

namespace {

const uint8_t zeros[65536] = {};

} // namespace

uint32_t crc32_of_pieces(const std::vector<file_piece> &pieces, uint32_t crc)
{
    for (const file_piece &p : pieces)
        for (uint64_t done = 0; done < p.size;) {
            // crc32_z takes any length; the zeros come from a buffer of their own.
            uint64_t n = p.bytes ? p.size - done : p.size - done < sizeof zeros ? p.size - done : sizeof zeros;
            crc = static_cast<uint32_t>(crc32_z(crc, p.bytes ? p.bytes + done : zeros, n));
            done += n;
        }
    return crc;
}

} // namespace mkimage
