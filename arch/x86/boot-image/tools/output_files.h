// The image build's outputs, never left partial and never replacing what
// it did not make: each is written beside its place under a temporary name
// and renamed into place only when the whole run has succeeded.
#pragma once

#include <string>
#include <vector>

#include <stdint.h>

#include "file_piece.h"

namespace mkimage {

// The outputs may be neither an input nor each other, and what already
// stands at an output's place must be a regular file (not a device, FIFO,
// directory or symbolic link, which the rename would replace).
bool check_outputs(const std::vector<std::string> &outputs, const std::vector<std::string> &inputs,
                   std::string *error);

// An output written under a temporary name in its own directory (short, so
// a long output name never makes it too long) and renamed into place by
// `commit`; removed again unless committed.
struct output_file {
    std::string path;
    std::string temporary;

    bool write(const std::vector<uint8_t> &bytes, std::string *error);
    // The file made of `pieces`, in order.
    bool write(const std::vector<file_piece> &pieces, std::string *error);
    bool commit(std::string *error);
    ~output_file();
};

} // namespace mkimage
