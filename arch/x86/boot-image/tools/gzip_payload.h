// The payload container: the kernel deflated into one gzip member (RFC 1952)
// with no optional fields, modification time 0, extra flags 2 and operating
// system 3, and the standard trailer.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace mkimage {

// The ten header bytes every payload starts with.
inline constexpr uint8_t gzip_payload_header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3};

// Compresses `data` at the highest level. Returns "" on success.
std::string gzip_payload(const std::vector<uint8_t> &data, std::vector<uint8_t> *payload);

} // namespace mkimage
