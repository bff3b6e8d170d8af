// A scratch directory in TMPDIR for the files the build's tools read and
// write; it removes itself and every file in it, also on an interrupt.
#pragma once

#include <string>

namespace mkimage {

struct scratch_dir {
    std::string path;

    bool make();
    // The path of a file `name` in it.
    std::string file(const char *name);
    ~scratch_dir();
};

} // namespace mkimage
