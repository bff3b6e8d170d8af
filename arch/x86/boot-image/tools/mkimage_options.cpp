/*
 * Turns the command line into the `options` that main has already filled with default paths, so an
 * option not given leaves its default standing. getopt_long takes the options first, then the
 * remaining operands are counted and stored. Errors go to stderr with a pointer to --help and make
 * the parse return false, which main turns into exit status 2.
 */
#include "mkimage_options.h"

#include <getopt.h>
#include <stdio.h>

#include <vector>

namespace mkimage {

namespace {

// Numbered from 256, above any character code, so that a long option cannot be mistaken for the
// 'h' that -h and --help share.
enum option_code { setup_option = 256, decompressor_elf_option, objects_option, check_link_option };

// --decompressor-objects and --check-link are for the build itself (its
// link check, the tests' own objects), so --help leaves them out.
const struct option long_options[] = {
    {"setup", required_argument, nullptr, setup_option},
    {"decompressor-elf", required_argument, nullptr, decompressor_elf_option},
    {"help", no_argument, nullptr, 'h'},
    {"decompressor-objects", required_argument, nullptr, objects_option},
    {"check-link", no_argument, nullptr, check_link_option},
    {nullptr, 0, nullptr, 0},
};

void try_help()
{
    fprintf(stderr, "Try 'mkimage --help' for more information.\n");
}

} // namespace

void print_help()
{
    printf("Usage: mkimage [OPTION]... KERNEL IMAGE\n"
           "Wrap KERNEL, an ELF64 x86-64 executable whose first loadable segment is linked at\n"
           "physical 0x1000000 and starts with its entry, into the boot image IMAGE.\n"
           "\n"
           "  --setup SETUP_ELF        use SETUP_ELF (linked with setup.ld) as the real-mode setup\n"
           "  --decompressor-elf FILE  also write the decompressor as linked, with symbols, to FILE\n"
           "  -h, --help               print this help and exit\n"
           "\n"
           "IMAGE is replaced only when the whole build succeeds. The version text comes from\n"
           "SOURCE_DATE_EPOCH, OVREN_BUILD_USER, OVREN_BUILD_HOST and OVREN_BUILD_TAG.\n");
}

bool parse_options(int argc, char **argv, options *opt)
{
    // getopt_long says what is wrong under the name in argv[0].
    char name[] = "mkimage";
    // `name` lives only in this call, so the caller's pointer is kept and put back before any
    // return.
    char *own_name = argv[0];
    argv[0] = name;
    optind = 0;   // a full reset, should this ever run twice
    opterr = 1;
    bool ok = true;
    int code;
    while (ok && (code = getopt_long(argc, argv, "h", long_options, nullptr)) != -1) {
        switch (code) {
        case setup_option:
            opt->setup = optarg;
            break;
        case decompressor_elf_option:
            opt->keep_decompressor = optarg;
            break;
        case objects_option:
            opt->objects = optarg;
            break;
        case check_link_option:
            opt->check_link = true;
            break;
        case 'h':
            opt->help = true;
            break;
        default:   // getopt_long has named the option
            ok = false;
            break;
        }
    }
    // getopt_long has moved the operands behind the options, so they run from optind to the end.
    // After a bad option the range is argc to argc, hence empty.
    std::vector<std::string> positional(argv + (ok ? optind : argc), argv + argc);
    argv[0] = own_name;
    if (!ok) {
        try_help();
        return false;
    }
    // Help needs no operands, so it is settled before they are counted; a bad option anywhere
    // before a "--" has already failed the parse.
    if (opt->help)
        return true;
    const size_t wanted = opt->check_link ? 1 : 2;
    // With `mkimage a b c`, wanted is 2 and positional[2], "c", is the one reported.
    if (positional.size() != wanted) {
        if (positional.size() < wanted)
            fprintf(stderr, "mkimage: %s\n",
                    opt->check_link ? "missing STAMP"
                    : positional.empty() ? "missing KERNEL and IMAGE" : "missing IMAGE");
        else
            fprintf(stderr, "mkimage: unexpected argument '%s'\n", positional[wanted].c_str());
        try_help();
        return false;
    }
    if (opt->check_link) {
        // STAMP takes the place of IMAGE as the output; `kernel` stays unset.
        opt->image = positional[0];
        return true;
    }
    opt->kernel = positional[0];
    opt->image = positional[1];
    return true;
}

} // namespace mkimage
