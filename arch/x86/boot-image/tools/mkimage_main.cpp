// mkimage: builds the boot image from a kernel ELF.
//
//   mkimage [--setup SETUP_ELF] [--decompressor-objects RSP]
//           [--decompressor-elf OUT_ELF] KERNEL IMAGE
//   mkimage --check-link [--decompressor-objects RSP] STAMP
//
// It checks the kernel, deflates it into the gzip payload, links the
// decompressor around the payload (decompressor.ld, at address 0), checks
// that link for addresses nothing would relocate, and writes the image. Each
// output is written beside its place under a temporary name and renamed into
// place only when the whole run has succeeded: on any failure it says why and
// leaves whatever stood at IMAGE as it was. It refuses outputs that are one of
// its inputs, or each other, and outputs that exist but are not regular
// files. --check-link links
// with an empty payload and only runs the link check (the build does this,
// so a decompressor that would need a loader fails the build).
//
// The inputs it finds by itself were fixed when it was built: the linker,
// objcopy, the decompressor's linker script and object list, the boot-sector
// code and the real-mode setup.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "boot_image.h"
#include "elf64.h"
#include "gzip_payload.h"
#include "kernel_elf_check.h"
#include "link_check.h"
#include "version_text.h"

extern char **environ;

namespace mkimage {
namespace {

struct options {
    bool check_link = false;
    std::string setup = MKIMAGE_SETUP_ELF;
    std::string objects = MKIMAGE_DECOMPRESSOR_OBJECTS;
    std::string keep_decompressor;
    std::string kernel;
    std::string image;
};

void usage()
{
    fprintf(stderr,
            "usage: mkimage [--setup SETUP_ELF] [--decompressor-objects RSP]\n"
            "               [--decompressor-elf OUT_ELF] KERNEL IMAGE\n"
            "       mkimage --check-link [--decompressor-objects RSP] STAMP\n");
}

// Reads a whole file; one longer than `limit` bytes is refused with
// `too_large`, before it is read whole when its size is known up front.
bool read_file(const std::string &path, std::vector<uint8_t> *bytes, std::string *error,
               uint64_t limit = UINT64_MAX, const char *too_large = "file too large")
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    bytes->clear();
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
        if (uint64_t(st.st_size) > limit) {
            fclose(f);
            *error = path + ": " + too_large;
            return false;
        }
        bytes->reserve(static_cast<size_t>(st.st_size));
    }
    uint8_t buffer[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (n > limit - bytes->size()) {
            *error = path + ": " + too_large;
            ok = false;
            break;
        }
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    if (ok && ferror(f)) {
        *error = "cannot read " + path;
        ok = false;
    }
    fclose(f);
    return ok;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes, std::string *error)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

std::string directory_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether two paths name one file: the same inode when both exist, the same
// name in the same directory when neither does yet.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    bool a_exists = stat(a.c_str(), &sa) == 0;
    bool b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists || b_exists)
        return a_exists && b_exists && same_inode(sa, sb);
    return name_of(a) == name_of(b) && stat(directory_of(a).c_str(), &sa) == 0 &&
           stat(directory_of(b).c_str(), &sb) == 0 && same_inode(sa, sb);
}

// The outputs may be neither an input nor each other, and what already
// stands at an output's place must be a regular file (not a device, FIFO,
// directory or symbolic link, which the rename would replace).
bool check_outputs(const std::vector<std::string> &outputs, const std::vector<std::string> &inputs,
                   std::string *error)
{
    for (size_t i = 0; i < outputs.size(); i++) {
        const std::string &out = outputs[i];
        struct stat st;
        if (lstat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            *error = out + " exists and is not a regular file: refusing to replace it";
            return false;
        }
        for (const std::string &in : inputs)
            if (same_file(out, in)) {
                *error = "output " + out + " is the input " + in;
                return false;
            }
        for (size_t j = 0; j < i; j++)
            if (same_file(out, outputs[j])) {
                *error = "outputs " + outputs[j] + " and " + out + " are the same file";
                return false;
            }
    }
    return true;
}

// An output written under a temporary name in its own directory (short, so
// a long output name never makes it too long) and renamed into place by
// `commit`; removed again unless committed.
struct output_file {
    std::string path;
    std::string temporary;

    bool write(const std::vector<uint8_t> &bytes, std::string *error)
    {
        std::string pattern = directory_of(path) + "/.mkimage-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        temporary = name.data();
        // The mode a newly made file gets, or that of the file it replaces.
        mode_t mask = umask(0);
        umask(mask);
        mode_t mode = 0666 & ~mask;
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            mode = st.st_mode & 0777;
        bool ok = fchmod(fd, mode) == 0;
        for (size_t done = 0; ok && done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
        ok = close(fd) == 0 && ok;
        if (!ok)
            *error = "cannot write " + path + ": " + strerror(errno);
        return ok;
    }

    bool commit(std::string *error)
    {
        if (rename(temporary.c_str(), path.c_str()) != 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        temporary.clear();
        return true;
    }

    ~output_file()
    {
        if (!temporary.empty())
            unlink(temporary.c_str());
    }
};

bool run(const std::vector<std::string> &command, std::string *error)
{
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int status = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (status != 0) {
        *error = "cannot run " + command[0] + ": " + strerror(status);
        return false;
    }
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = command[0] + " failed";
        return false;
    }
    return true;
}

// A scratch directory that removes itself and its files.
struct scratch_dir {
    std::string path;
    std::vector<std::string> files;
    bool make()
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkimage.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            return false;
        path = name.data();
        return true;
    }
    std::string file(const char *name)
    {
        files.push_back(path + "/" + name);
        return files.back();
    }
    ~scratch_dir()
    {
        for (const std::string &f : files)
            unlink(f.c_str());
        if (!path.empty())
            rmdir(path.c_str());
    }
};

bool symbol(const elf64_file &elf, const char *name, uint64_t *value, std::string *error,
            uint64_t *size = nullptr)
{
    const elf64_symbol *s = elf.find_symbol(name);
    if (s == nullptr) {
        *error = std::string("symbol ") + name + " missing";
        return false;
    }
    *value = s->st_value;
    if (size)
        *size = s->st_size;
    return true;
}

// The loaded bytes of an ELF from `start` up to `end`: its allocated
// sections with contents, at their addresses.
std::vector<uint8_t> loaded_bytes(const elf64_file &elf, uint64_t end)
{
    std::vector<uint8_t> bytes(end, 0);
    for (const elf64_section_header &s : elf.section_headers()) {
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_addr >= end)
            continue;
        std::vector<uint8_t> content = elf.section_bytes(s);
        uint64_t n = content.size() < end - s.sh_addr ? content.size() : end - s.sh_addr;
        if (n != 0)
            memcpy(bytes.data() + s.sh_addr, content.data(), n);
    }
    return bytes;
}

// Links the decompressor around `payload` into `out_elf` and runs the link check.
bool link_decompressor(const options &opt, scratch_dir &scratch, const std::vector<uint8_t> &payload,
                       uint64_t decompressed_size, const std::string &out_elf, std::string *error)
{
    std::string payload_bin = scratch.file("payload.gz");
    std::string payload_obj = scratch.file("payload.o");
    if (!write_file(payload_bin, payload, error))
        return false;
    if (!run({MKIMAGE_OBJCOPY, "-I", "binary", "-O", "elf64-x86-64", "-B", "i386:x86-64",
              "--rename-section", ".data=.payload,alloc,load,readonly,data,contents", payload_bin,
              payload_obj},
             error))
        return false;
    if (access(opt.objects.c_str(), R_OK) != 0) {
        *error = "decompressor object list " + opt.objects + " missing: build the project first";
        return false;
    }
    if (!run({MKIMAGE_LD, "-m", "elf_x86_64", "-static", "-nostdlib", "--build-id=none",
              "-z", "noexecstack", "-z", "max-page-size=4096", "--no-warn-rwx-segments",
              "--emit-relocs", "--gc-sections", "-T", MKIMAGE_LINKER_SCRIPT,
              "--defsym=kernel_decompressed_size=" + std::to_string(decompressed_size), "-o",
              out_elf, "@" + opt.objects, payload_obj},
             error)) {
        *error = "linking the decompressor failed";
        return false;
    }
    std::vector<uint8_t> elf;
    if (!read_file(out_elf, &elf, error))
        return false;
    std::string problems = check_decompressor_relocations(elf);
    if (!problems.empty()) {
        *error = "the linked decompressor needs run-time relocation:\n" + problems;
        if (error->back() == '\n')
            error->pop_back();
        return false;
    }
    return true;
}

bool read_decompressor(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &payload,
                       decompressor_part *part, std::string *error)
{
    elf64_file elf(bytes);
    uint64_t payload_offset, payload_length, handover, efi_entry, extract_offset, image_end, data_end;
    if (!symbol(elf, "payload_offset", &payload_offset, error) ||
        !symbol(elf, "payload_length", &payload_length, error) ||
        !symbol(elf, "efi_handover_entry_32", &handover, error) ||
        !symbol(elf, "efi_image_entry", &efi_entry, error) ||
        !symbol(elf, "extract_offset", &extract_offset, error) ||
        !symbol(elf, "decompressor_image_end", &image_end, error) ||
        !symbol(elf, "decompressor_data_end", &data_end, error))
        return false;
    if (data_end > 0xFFFFFFFFull || payload_length != payload.size()) {
        *error = "the linked decompressor does not hold the payload as built";
        return false;
    }
    part->bytes = loaded_bytes(elf, data_end);
    if (payload_offset + payload_length > part->bytes.size() ||
        memcmp(part->bytes.data() + payload_offset, payload.data(), payload.size()) != 0) {
        *error = "the linked decompressor does not hold the payload as built";
        return false;
    }
    part->payload_offset = static_cast<uint32_t>(payload_offset);
    part->payload_length = static_cast<uint32_t>(payload_length);
    part->efi_handover_entry_32 = static_cast<uint32_t>(handover);
    part->efi_image_entry = static_cast<uint32_t>(efi_entry);
    part->extract_offset = extract_offset;
    part->image_end = image_end;
    return true;
}

// The real-mode setup: an ELF linked at setup-segment offsets (setup.ld),
// its code from setup_code_offset on, ending in setup_signature.
bool read_setup(const std::string &path, setup_part *part, std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!read_file(path, &bytes, error))
        return false;
    elf64_file elf(bytes);
    if (!elf.valid()) {
        *error = path + ": " + elf.error();
        return false;
    }
    uint64_t entry, signature, setup_end, version, room;
    if (!symbol(elf, "setup_entry", &entry, error) ||
        !symbol(elf, "setup_signature", &signature, error) ||
        !symbol(elf, "setup_end", &setup_end, error) ||
        !symbol(elf, "kernel_version_text", &version, error, &room)) {
        *error = path + ": " + *error;
        return false;
    }
    uint64_t data_end = 0;
    for (const elf64_section_header &s : elf.section_headers()) {
        if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0)
            continue;
        if (s.sh_addr < setup_code_offset) {
            *error = path + ": setup code below offset 0x268";
            return false;
        }
        if (!elf.section_in_file(s)) {
            *error = path + ": section " + elf.section_name(s) + " lies outside the file";
            return false;
        }
        // The sum below must not wrap: a section can only lie inside the segment.
        if (s.sh_addr > 0x10000 || s.sh_size > 0x10000 - s.sh_addr) {
            *error = path + ": section " + elf.section_name(s) + " lies outside the setup segment";
            return false;
        }
        if (s.sh_addr + s.sh_size > data_end)
            data_end = s.sh_addr + s.sh_size;
    }
    if (entry != setup_code_offset || signature + 4 != data_end || data_end > 0x10000) {
        *error = path + ": setup_entry must be at 0x268 and setup_signature its last item";
        return false;
    }
    part->bytes = loaded_bytes(elf, data_end);
    part->setup_end = static_cast<uint32_t>(setup_end);
    part->version_text = static_cast<uint32_t>(version);
    part->version_room = static_cast<uint32_t>(room);
    return true;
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
    std::vector<uint8_t> payload;
    std::string problem = gzip_payload({}, &payload);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    if (!link_decompressor(opt, scratch, payload, 0, scratch.file("decompressor.elf"), error))
        return false;
    return stamp.write({}, error) && stamp.commit(error);
}

bool make_image(const options &opt, std::string *error)
{
    std::vector<std::string> outputs = {opt.image};
    if (!opt.keep_decompressor.empty())
        outputs.push_back(opt.keep_decompressor);
    if (!check_outputs(outputs,
                       {opt.kernel, opt.setup, opt.objects, MKIMAGE_BOOT_SECTOR, MKIMAGE_LINKER_SCRIPT},
                       error))
        return false;

    image_parts parts;
    std::vector<uint8_t> kernel;
    if (!read_file(opt.kernel, &kernel, error, kernel_file_limit, "kernel file larger than 4 GiB"))
        return false;
    kernel_facts facts;
    std::string refusal = check_kernel_elf(kernel, &facts);
    if (!refusal.empty()) {
        *error = opt.kernel + ": " + refusal;
        return false;
    }
    parts.kernel_memory_span = facts.memory_span;
    parts.kernel_file_size = kernel.size();

    std::string problem = version_text_from_environment(&parts.version_text);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }

    std::vector<uint8_t> payload;
    problem = gzip_payload(kernel, &payload);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }

    scratch_dir scratch;
    if (!scratch.make()) {
        *error = "cannot make a scratch directory";
        return false;
    }
    std::string elf_path = scratch.file("decompressor.elf");
    if (!link_decompressor(opt, scratch, payload, kernel.size(), elf_path, error))
        return false;
    std::vector<uint8_t> elf;
    if (!read_file(elf_path, &elf, error) || !read_decompressor(elf, payload, &parts.decompressor, error))
        return false;
    if (!read_setup(opt.setup, &parts.setup, error))
        return false;
    if (!read_file(MKIMAGE_BOOT_SECTOR, &parts.boot_sector, error))
        return false;

    std::vector<uint8_t> image;
    image_numbers numbers;
    problem = build_boot_image(parts, &image, &numbers);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }

    // Both written aside first; IMAGE is renamed into place last.
    output_file image_out{opt.image, {}};
    output_file elf_out{opt.keep_decompressor, {}};
    if (!image_out.write(image, error))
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

bool parse(int argc, char **argv, options *opt)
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

} // namespace
} // namespace mkimage

int main(int argc, char **argv)
{
    mkimage::options opt;
    if (!mkimage::parse(argc, argv, &opt)) {
        mkimage::usage();
        return 2;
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
