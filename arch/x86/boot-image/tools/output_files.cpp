/*
 * Checks a run's outputs for clashes, then carries each one from a temporary file to its final
 * name. `write` creates the temporary, registers it for interrupt cleanup and fills it; `commit`
 * renames it over `path`. The member `temporary` links the steps: while it is non-empty the
 * destructor still has a file to unlink and deregister, so a failed `write` or `commit` needs no
 * cleanup by the caller.
 */
#include "output_files.h"

#include "interrupt_cleanup.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mkimage {

namespace {

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can be passed to stat
// or extended with a file name.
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

// Inode numbers are unique only within one file system, so the device must match too.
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

} // namespace

bool check_outputs(const std::vector<std::string> &outputs, const std::vector<std::string> &inputs,
                   std::string *error)
{
    for (size_t i = 0; i < outputs.size(); i++) {
        const std::string &out = outputs[i];
        struct stat st;
        // lstat looks at a symbolic link itself, where stat would follow it and report its target.
        // A path with nothing there passes.
        if (lstat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            *error = out + " exists and is not a regular file: refusing to replace it";
            return false;
        }
        for (const std::string &in : inputs)
            if (same_file(out, in)) {
                *error = "output " + out + " is the input " + in;
                return false;
            }
        // Looking only at earlier outputs compares each pair once and never an output with itself.
        for (size_t j = 0; j < i; j++)
            if (same_file(out, outputs[j])) {
                *error = "outputs " + outputs[j] + " and " + out + " are the same file";
                return false;
            }
    }
    return true;
}

bool output_file::write(const std::vector<uint8_t> &bytes, std::string *error)
{
    return write(std::vector<file_piece>{{bytes.data(), bytes.size()}}, error);
}

bool output_file::write(const std::vector<file_piece> &pieces, std::string *error)
{
    // rename cannot cross file systems, so the temporary goes in the target's own directory.
    std::string pattern = directory_of(path) + "/.mkimage-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd;
    {
        // Held from creation to registration, so no interrupt can fall between them and leave an
        // unregistered file behind.
        interrupts_held hold;
        fd = mkstemp(name.data());
        if (fd < 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        temporary = name.data();
        if (!remove_on_interrupt(temporary)) {
            close(fd);
            unlink(temporary.c_str());
            temporary.clear();
            *error = "cannot write " + path + ": name too long";
            return false;
        }
    }
    // The mode a newly made file gets, or that of the file it replaces.
    mode_t mask = umask(0);
    // umask can be read only by setting it, so it goes to 0 and straight back. With a mask of 022
    // the mode is 0644; mkstemp alone would leave 0600.
    umask(mask);
    mode_t mode = 0666 & ~mask;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        mode = st.st_mode & 0777;
    bool ok = fchmod(fd, mode) == 0;
    static const uint8_t zeros[65536] = {};
    for (const file_piece &p : pieces)
        for (uint64_t done = 0; ok && done < p.size;) {
            // A piece with null `bytes` stands for `size` zeros, written from the static block:
            // 150000 of them take writes of at most 65536, 65536 and 18928 bytes.
            uint64_t n = p.size - done;
            if (p.bytes == nullptr && n > sizeof zeros)
                n = sizeof zeros;
            ssize_t w = ::write(fd, p.bytes ? p.bytes + done : zeros, n);
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            // A write may take fewer bytes than asked, so the loop resumes from `done`.
            done += ok ? uint64_t(w) : 0;
        }
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = close(fd) == 0 && ok;
    if (!ok)
        *error = "cannot write " + path + ": " + strerror(errno);
    return ok;
}

bool output_file::commit(std::string *error)
{
    interrupts_held hold;
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    keep_on_interrupt(temporary);
    // An empty name tells the destructor that nothing is left to remove.
    temporary.clear();
    return true;
}

output_file::~output_file()
{
    if (temporary.empty())
        return;
    interrupts_held hold;
    unlink(temporary.c_str());
    keep_on_interrupt(temporary);
}

} // namespace mkimage
