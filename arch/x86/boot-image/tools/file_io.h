// Reading and writing whole files.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace mkimage {

// Reads the whole file at `path`, which messages call `what` ("kernel",
// "setup", ...). A directory is refused, and so is a file longer than
// `limit` bytes, with `too_large` as the reason: before anything is read
// when its size is known up front (a regular file), after at most `limit`
// + 1 bytes otherwise (a pipe or a device, which never says its size).
bool read_file(const std::string &what, const std::string &path, std::vector<uint8_t> *bytes,
               std::string *error, uint64_t limit = UINT64_MAX, const std::string &too_large = "");

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error);

} // namespace mkimage
