// mkimage: builds the boot image from a kernel ELF.
//
//   mkimage [--setup SETUP_ELF] [--decompressor-elf OUT_ELF] KERNEL IMAGE
//   mkimage --help
// and, for the build and its tests only,
//   mkimage [--decompressor-objects RSP] ... KERNEL IMAGE
//   mkimage --check-link [--decompressor-objects RSP] STAMP
//
// It checks the kernel, deflates it into the gzip payload, links the
// decompressor around the payload, reads the real-mode setup and writes
// the image (output_files.h: never partial, never replacing what it did
// not make). --check-link links with an empty payload and only runs the
// link check (the build does this, so a decompressor that would need a
// loader fails the build).
//
// The inputs it finds by itself were fixed when it was built: the linker,
// the decompressor's linker script and object list, the boot-sector code
// and the real-mode setup.
#include <stdio.h>

#include <new>
#include <string>
#include <vector>

#include "boot_image.h"
#include "decompressor_link.h"
#include "file_io.h"
#include "interrupt_cleanup.h"
#include "kernel_elf_check.h"
#include "mkimage_options.h"
#include "output_files.h"
#include "payload_object.h"
#include "scratch_dir.h"
#include "setup_elf.h"
#include "version_text.h"

namespace mkimage {
namespace {

decompressor_link_inputs link_inputs(const options &opt)
{
    return {MKIMAGE_LD, MKIMAGE_LINKER_SCRIPT, opt.objects};
}

bool check_link_only(const options &opt, std::string *error)
{
    output_file stamp{opt.image, {}};
    if (!check_outputs({opt.image}, {opt.objects, MKIMAGE_LINKER_SCRIPT}, error))
        return false;
    scratch_dir scratch;
    if (!scratch.make()) {
        *error = "cannot make a scratch directory";
        return false;
    }
    // The payload of an empty kernel: the link is the same for any other.
    std::string payload = scratch.file("payload.o");
    uint64_t payload_length;
    std::vector<uint8_t> elf;
    if (!write_payload_object(nullptr, 0, payload, &payload_length, error) ||
        !link_decompressor(link_inputs(opt), payload, 0, scratch.file("decompressor.elf"), &elf, error))
        return false;
    return stamp.write(std::vector<file_piece>{}, error) && stamp.commit(error);
}

bool make_image(const options &opt, std::string *error)
{
    // 1. The outputs may replace nothing the run did not make.
    std::vector<std::string> outputs = {opt.image};
    if (!opt.keep_decompressor.empty())
        outputs.push_back(opt.keep_decompressor);
    if (!check_outputs(outputs,
                       {opt.kernel, opt.setup, opt.objects, MKIMAGE_BOOT_SECTOR, MKIMAGE_LINKER_SCRIPT},
                       error))
        return false;

    // 2. The inputs, each checked, so that every refusal comes before the
    // long steps: the kernel (what the decompressor's loading requires of
    // it), the real-mode setup, the boot sector's code, the version text.
    image_parts parts;
    std::vector<uint8_t> kernel;
    if (!read_file("kernel", opt.kernel, &kernel, error, kernel_file_limit,
                   "file larger than 4 GiB, more than the image's 32-bit sizes hold"))
        return false;
    kernel_facts facts;
    std::string problem = check_kernel_elf(kernel, &facts);
    if (!problem.empty()) {
        *error = "kernel " + opt.kernel + ": " + problem;
        return false;
    }
    parts.kernel_memory_span = facts.memory_span;
    parts.kernel_file_size = kernel.size();
    if (!read_setup(opt.setup, &parts.setup, error) ||
        !read_file("boot sector", MKIMAGE_BOOT_SECTOR, &parts.boot_sector, error))
        return false;
    problem = version_text_from_environment(&parts.version_text);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }

    // 3. The payload: the kernel deflated into one gzip member, written
    // into its object file in the scratch directory as it comes. The
    // kernel's bytes are let go once it is done, and the payload is never
    // held whole: the memory the run needs stays near the kernel's size.
    scratch_dir scratch;
    if (!scratch.make()) {
        *error = "cannot make a scratch directory";
        return false;
    }
    std::string payload = scratch.file("payload.o");
    uint64_t payload_length;
    if (!write_payload_object(kernel.data(), kernel.size(), payload, &payload_length, error))
        return false;
    std::vector<uint8_t>().swap(kernel);

    // 4. The decompressor linked around it, and checked. Its ELF's bytes
    // are the only copy of the payload the run holds.
    std::string elf_path = scratch.file("decompressor.elf");
    std::vector<uint8_t> elf;
    if (!link_decompressor(link_inputs(opt), payload, parts.kernel_file_size, elf_path, &elf, error) ||
        !read_decompressor(elf, payload, payload_length, &parts.decompressor, error))
        return false;

    // 5. The file, as the pieces it is written from.
    boot_image_file image;
    image_numbers numbers;
    problem = build_boot_image(parts, &image, &numbers);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }

    // 6. Both outputs written aside first; IMAGE is renamed into place last.
    output_file image_out{opt.image, {}};
    output_file elf_out{opt.keep_decompressor, {}};
    if (!image_out.write(image.pieces, error))
        return false;
    if (!opt.keep_decompressor.empty() && (!elf_out.write(elf, error) || !elf_out.commit(error)))
        return false;
    if (!image_out.commit(error))
        return false;

    printf("mkimage: %s: setup 0x%x, file 0x%x, init_size 0x%x (kernel 0x%llx, decompressor "
           "0x%llx, decompressed 0x%llx), payload 0x%x at 0x%x, extract_offset 0x%llx\n",
           opt.image.c_str(), numbers.setup_size, numbers.file_size, numbers.init_size,
           static_cast<unsigned long long>(numbers.span_kernel),
           static_cast<unsigned long long>(numbers.span_decompressor),
           static_cast<unsigned long long>(numbers.span_decompressed),
           parts.decompressor.payload_length, parts.decompressor.payload_offset,
           static_cast<unsigned long long>(parts.decompressor.extract_offset));
    return true;
}

} // namespace
} // namespace mkimage

int main(int argc, char **argv)
{
    mkimage::install_interrupt_cleanup();
    mkimage::options opt;
    opt.setup = MKIMAGE_SETUP_ELF;
    opt.objects = MKIMAGE_DECOMPRESSOR_OBJECTS;
    if (!mkimage::parse_options(argc, argv, &opt))
        return 2;
    if (opt.help) {
        mkimage::print_help();
        return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
    }
    std::string error;
    bool ok;
    try {
        ok = opt.check_link ? mkimage::check_link_only(opt, &error) : mkimage::make_image(opt, &error);
    } catch (const std::bad_alloc &) {
        // The outputs' temporary files are gone with the stack: nothing is left.
        error = "out of memory";
        ok = false;
    }
    if (!ok) {
        fprintf(stderr, "mkimage: error: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
