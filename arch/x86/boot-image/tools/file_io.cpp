/*
 * Reads a file into a byte vector under a size limit, or writes one out, reporting failures as
 * text.
 */
#include "file_io.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace mkimage {

bool read_file(const std::string &what, const std::string &path, std::vector<uint8_t> *bytes,
               std::string *error, uint64_t limit, const std::string &too_large)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + what + " " + path + ": " + strerror(errno);
        return false;
    }
    bytes->clear();
    struct stat st;
    if (fstat(fileno(f), &st) == 0) {
        // Opening a directory for reading can succeed on Linux and fail only at the first read, so
        // it is caught here.
        if (S_ISDIR(st.st_mode)) {
            fclose(f);
            *error = what + " " + path + " is a directory, not a file";
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (uint64_t(st.st_size) > limit) {
                fclose(f);
                *error = what + " " + path + ": " + too_large;
                return false;
            }
            // This only saves regrowth; the loop still enforces the limit if the file grows
            // meanwhile.
            bytes->reserve(static_cast<size_t>(st.st_size));
        }
    }
    uint8_t buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        // The stored size never exceeds `limit`, so the subtraction cannot wrap. With a limit of
        // 100000, a second full 65536-byte read exceeds the 34464 left.
        if (n > limit - bytes->size()) {
            *error = what + " " + path + ": " + too_large;
            ok = false;
            break;
        }
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    if (ok && ferror(f)) {
        *error = "cannot read " + what + " " + path + ": " + strerror(errno);
        ok = false;
    }
    fclose(f);
    return ok;
}

// An existing file is truncated on opening, so a failed write can leave it partial.
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so it runs even after a short write; its flush can fail too.
    ok = fclose(f) == 0 && ok;
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

} // namespace mkimage
