/*
 * Supplies the image checks with file access, little-endian reads, generated ELF files and byte
 * streams, a shell-driven run of the tool, and zlib wrappers. A typical path is scratch_directory,
 * make_elf, write_file, run_mkimage, then read_file with the le readers or gunzip on the result.
 * Several helpers report failure in what they return, as an empty vector, an exit code of -1 or a
 * consumed count of 0, so the calling test has to assert on it. No state is kept between calls:
 * generated bytes depend on the arguments alone.
 */
#include "image_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>

namespace image_test {

std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

uint16_t le16(const std::vector<uint8_t> &b, uint64_t o)
{
    // at() throws for a field past the end, so a truncated image fails the test instead of reading
    // outside the vector. Bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8);
}

uint32_t le32(const std::vector<uint8_t> &b, uint64_t o)
{
    // The high half is widened before the shift: as a promoted int, 0x8000 << 16 would not fit.
    return le16(b, o) | static_cast<uint32_t>(le16(b, o + 2)) << 16;
}

uint64_t le64(const std::vector<uint8_t> &b, uint64_t o)
{
    return le32(b, o) | static_cast<uint64_t>(le32(b, o + 4)) << 32;
}

std::string scratch_directory(const std::string &name)
{
    std::string pattern = std::string(SCRATCH_DIR) + "/scratch-" + name + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy of the
    // pattern.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr)
        return "/nonexistent";
    return path.data();
}

namespace {

// Inside single quotes the shell expands nothing. An embedded quote closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. An empty string becomes '' and still
// counts as an argument.
std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

command_result run_mkimage(const std::vector<std::string> &arguments,
                           const std::vector<std::string> &environment, const run_options &how)
{
    // The prefix goes in unquoted, so it can be a command of its own ("ulimit -v 262144;") or a
    // wrapper that takes the env command as its argument ("taskset -c 0").
    std::string command =
        how.shell_prefix + " env " + quoted(std::string("OVREN_BUILD_DIR=") + BUILD_DIR);
    for (const std::string &e : environment)
        command += " " + quoted(e);
    command += " " + quoted(how.tool.empty() ? MKIMAGE : how.tool);
    for (const std::string &a : arguments)
        command += " " + quoted(a);
    command += how.stdout_only ? " 2>/dev/null" : " 2>&1";
    command_result result;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        result.output.append(buffer, n);
    int status = pclose(p);
    // The status is that of the shell popen started. Death by a signal gives -1, which no normal
    // exit code equals.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> fixed_version_environment(const std::string &epoch)
{
    return {"SOURCE_DATE_EPOCH=" + epoch, "OVREN_BUILD_USER=builder", "OVREN_BUILD_HOST=ovren-ci",
            "OVREN_BUILD_TAG=42"};
}

namespace {

// Copies the value in the host's byte order without a bounds check; callers keep offset plus size
// inside the vector. The explicit template argument fixes the field's width.
template <typename T> void put(std::vector<uint8_t> &b, uint64_t offset, T value)
{
    memcpy(b.data() + offset, &value, sizeof value);
}

} // namespace

std::vector<uint8_t> make_elf(const elf_shape &shape)
{
    const uint64_t phoff = 64;
    uint64_t headers_end = phoff + 56 * shape.segments.size();
    // The file is at least as long as its headers, even with file_size 0: three segments need 64 +
    // 3 * 56 = 232 bytes.
    std::vector<uint8_t> b(shape.file_size > headers_end ? shape.file_size : headers_end, 0);
    memcpy(b.data(), "\x7f" "ELF", 4);
    b[4] = shape.elf_class;
    b[5] = shape.data;
    b[6] = 1;                                  // EI_VERSION
    put<uint16_t>(b, 0x10, shape.type);
    put<uint16_t>(b, 0x12, shape.machine);
    put<uint32_t>(b, 0x14, 1);
    put<uint64_t>(b, 0x18, shape.entry);
    put<uint64_t>(b, 0x20, phoff);
    put<uint16_t>(b, 0x34, 64);
    put<uint16_t>(b, 0x36, 56);
    put<uint16_t>(b, 0x38, static_cast<uint16_t>(shape.segments.size()));
    for (size_t i = 0; i < shape.segments.size(); i++) {
        const elf_segment &s = shape.segments[i];
        uint64_t p = phoff + 56 * i;
        put<uint32_t>(b, p, s.type);
        put<uint32_t>(b, p + 4, 7);
        put<uint64_t>(b, p + 8, s.offset);
        put<uint64_t>(b, p + 0x10, s.vaddr);
        put<uint64_t>(b, p + 0x18, s.paddr);
        put<uint64_t>(b, p + 0x20, s.filesz);
        put<uint64_t>(b, p + 0x28, s.memsz);
        put<uint64_t>(b, p + 0x30, 0x1000);
        // Stops at the file's end, so a test can describe a segment reaching past it, and writes
        // nothing for one that starts inside the headers.
        for (uint64_t j = 0; j < s.filesz && s.offset + j < b.size() && s.offset + j >= headers_end; j++)
            b[s.offset + j] = static_cast<uint8_t>((j * 7 + i * 31) ^ (j >> 8));
    }
    return b;
}

namespace {

struct random_stream {
    uint64_t state;
    uint64_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short periods, so the upper half is handed
        // out.
        return state >> 32;
    }
};

} // namespace

std::vector<uint8_t> kernel_like_bytes(size_t size, uint64_t seed)
{
    static const char *const words[] = {"device ", "memory ", "irq ", "%s: failed ", "page ", "\n"};
    random_stream r{seed};
    uint8_t patterns[64][8];
    for (auto &p : patterns)
        for (uint8_t &b : p)
            b = static_cast<uint8_t>(r.next());
    std::vector<uint8_t> bytes(size);
    for (size_t done = 0; done < size;) {
        // Stretches run from 1024 to 9215 bytes, the last one cut to what remains. The order of
        // the next() calls determines the bytes a seed gives.
        size_t length = std::min<size_t>(size - done, 1024 + r.next() % 8192);
        uint8_t *q = bytes.data() + done;
        switch (r.next() % 8) {
        case 0:
            for (size_t i = 0; i < length; i++)
                q[i] = static_cast<uint8_t>(r.next());
            break;
        case 1:
            memset(q, 0, length);
            break;
        case 2:
        case 3:
            for (size_t i = 0; i < length;)
                for (const char *w = words[r.next() % 6]; *w && i < length; w++)
                    q[i++] = static_cast<uint8_t>(*w);
            break;
        default:
            for (size_t i = 0; i < length;) {
                const uint8_t *p = patterns[r.next() % 64];
                uint8_t immediate = static_cast<uint8_t>(r.next());
                for (size_t k = 0; k < 8 && i < length; k++)
                    q[i++] = k == 7 ? immediate : p[k];
            }
        }
        done += length;
    }
    return bytes;
}

std::vector<uint8_t> random_bytes(size_t size, uint64_t seed)
{
    random_stream r{seed};
    std::vector<uint8_t> bytes(size);
    for (uint8_t &b : bytes)
        b = static_cast<uint8_t>(r.next());
    return bytes;
}

std::vector<uint8_t> gunzip(const std::vector<uint8_t> &member, uint64_t *consumed)
{
    *consumed = 0;
    std::vector<uint8_t> out;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)   // gzip wrapper, trailer checked
        return out;
    stream.next_in = const_cast<Bytef *>(member.data());
    stream.avail_in = static_cast<uInt>(member.size());
    uint8_t buffer[65536];
    int status;
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // Output before an error is kept, while consumed stays 0. Truncated input ends the loop
        // too: with no progress possible, inflate returns Z_BUF_ERROR.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    } while (status == Z_OK);
    if (status == Z_STREAM_END)
        *consumed = stream.total_in;
    inflateEnd(&stream);
    return out;
}

uint32_t crc32_of(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t length)
{
    return static_cast<uint32_t>(crc32(0, bytes.data() + offset, static_cast<uInt>(length)));
}

} // namespace image_test
