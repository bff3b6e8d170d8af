// A stretch of a file: `size` bytes at `bytes`, or `size` zero bytes when
// `bytes` is null. Large files are written from the pieces they are made
// of, in order, rather than assembled whole in memory first.
#pragma once

#include <stdint.h>

#include <vector>

namespace mkimage {

struct file_piece {
    const uint8_t *bytes = nullptr;
    uint64_t size = 0;
};

// The CRC-32 (as zlib computes it) of the pieces in order, from `crc`.
uint32_t crc32_of_pieces(const std::vector<file_piece> &pieces, uint32_t crc = 0);

} // namespace mkimage
