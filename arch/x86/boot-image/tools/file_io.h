// Reading and writing whole files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace mkimage {

// Reads a whole file; one longer than `limit` bytes is refused with
// `too_large`, before it is read whole when its size is known up front.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *error,
               uint64_t limit = UINT64_MAX, const char *too_large = "file too large");

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error);

} // namespace mkimage
