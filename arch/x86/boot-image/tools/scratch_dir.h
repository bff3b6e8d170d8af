// A scratch directory in TMPDIR for the files the build's tools read and
// write; it removes itself and its files.
#pragma once

#include <string>
#include <vector>

namespace mkimage {

struct scratch_dir {
    std::string path;
    std::vector<std::string> files;

    bool make();
    // The path of a file `name` in it, removed with it.
    std::string file(const char *name);
    ~scratch_dir();
};

} // namespace mkimage
