// The image build's command line.
#pragma once

#include <string>

namespace mkimage {

struct options {
    bool help = false;
    bool check_link = false;
    std::string setup;            // the real-mode setup's ELF
    std::string objects;          // the decompressor's object list
    std::string keep_decompressor;
    std::string kernel;
    std::string image;            // or the stamp, with --check-link
};

// Reads the arguments over `opt`, whose fields hold the defaults. False on
// a command line it cannot take, after saying why on standard error.
bool parse_options(int argc, char **argv, options *opt);

// The usage and what each option does, for --help.
void print_help();

} // namespace mkimage
