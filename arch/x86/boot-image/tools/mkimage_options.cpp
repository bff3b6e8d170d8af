#include "mkimage_options.h"

#include <stdio.h>

#include <vector>

namespace mkimage {

void print_usage()
{
    fprintf(stderr,
            "usage: mkimage [--setup SETUP_ELF] [--decompressor-objects RSP]\n"
            "               [--decompressor-elf OUT_ELF] KERNEL IMAGE\n"
            "       mkimage --check-link [--decompressor-objects RSP] STAMP\n");
}

bool parse_options(int argc, char **argv, options *opt)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string *into) {
            if (i + 1 >= argc)
                return false;
            *into = argv[++i];
            return true;
        };
        if (a == "--check-link")
            opt->check_link = true;
        else if (a == "--setup") {
            if (!value(&opt->setup))
                return false;
        } else if (a == "--decompressor-objects") {
            if (!value(&opt->objects))
                return false;
        } else if (a == "--decompressor-elf") {
            if (!value(&opt->keep_decompressor))
                return false;
        } else if (a.size() > 1 && a[0] == '-')
            return false;
        else
            positional.push_back(a);
    }
    if (opt->check_link) {
        if (positional.size() != 1)
            return false;
        opt->image = positional[0];
        return true;
    }
    if (positional.size() != 2)
        return false;
    opt->kernel = positional[0];
    opt->image = positional[1];
    return true;
}

} // namespace mkimage
