/*
 * Builds kernel-like ELF files and gzip members in memory, and models what memory should hold once
 * such a file has been loaded. An ELF file is filled with content first and its headers are then
 * written over the start. gzip() wraps the output of deflate_raw() in a header and trailer, while
 * expected_after_load() replays the segment moves as a reference to compare with. All content
 * comes from fixed arithmetic on positions and sizes, so every run gets the same bytes.
 */
#include "payload_builder.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "decompressor/elf_load.h"

namespace test {

namespace {

// A linear congruential generator modulo 2^64. The top byte is used because the low bits of such a
// generator repeat after short periods.
struct random_bytes {
    uint64_t state;
    uint8_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint8_t>(state >> 56);
    }
};

// Mixes three bytes of the position, so data misplaced by 256 bytes or 64 KiB still differs.
// Position 0x12345 gives 0x45 ^ 0x23 ^ 0x01 ^ 0x5A = 0x3D.
void fill_pattern(uint8_t *p, uint64_t n, uint64_t start)
{
    for (uint64_t i = 0; i < n; i++) {
        uint64_t a = start + i;
        p[i] = static_cast<uint8_t>(a ^ (a >> 8) ^ (a >> 16) ^ 0x5A);
    }
}

// Stretches of 64 KiB, each one of: code-like bytes (instructions drawn
// from a small repertoire, some with random immediates), text, zeros, or
// incompressible random data (like compressed firmware), in a mix that
// deflates to about 40 %, near what a kernel image does.
void fill_mixed(uint8_t *p, uint64_t n, uint64_t seed)
{
    static const char *const words[] = {"kernel", "device", "memory", "irq", "mutex", "page",
                                        "buffer", "driver", "%s: ", "failed", "init", "\n"};
    random_bytes r{seed * 0x9E3779B97F4A7C15ull + 1};
    uint8_t instructions[256][6];
    for (auto &insn : instructions)
        for (uint8_t &b : insn)
            b = r.next();
    for (uint64_t done = 0; done < n;) {
        uint64_t len = n - done < 0x10000 ? n - done : 0x10000;
        // Of 20 values, 11 select code, 4 text, 3 zeros and 2 random data: about 55, 20, 15 and 10
        // percent.
        uint8_t kind = r.next() % 20;
        uint8_t *q = p + done;
        if (kind < 11) {
            for (uint64_t i = 0; i < len;) {
                const uint8_t *insn = instructions[r.next()];
                // Gives 2 to 6 bytes, which stays within the six stored for an instruction.
                uint64_t size = 2 + insn[0] % 5;
                // About one instruction in eight keeps its first two bytes and draws the rest
                // afresh at each use.
                bool immediate = (insn[1] & 7) == 0;
                for (uint64_t k = 0; k < size && i < len; k++)
                    q[i++] = immediate && k >= 2 ? r.next() : insn[k];
            }
        } else if (kind < 15) {
            for (uint64_t i = 0; i < len;) {
                const char *w = words[r.next() % 12];
                // Checking i here cuts a word off at the end of the stretch instead of writing
                // past it.
                for (; *w && i < len; w++)
                    q[i++] = static_cast<uint8_t>(*w);
                if (i < len)
                    q[i++] = ' ';
            }
        } else if (kind < 18) {
            std::memset(q, 0, len);
        } else {
            for (uint64_t i = 0; i < len; i++)
                q[i] = r.next();
        }
        done += len;
    }
}

// Does no bounds check: the caller must make sure that offset plus the size of the value fits.
// memcpy allows any alignment.
template <typename T>
void put(bytes &b, uint64_t offset, const T &value)
{
    std::memcpy(b.data() + offset, &value, sizeof(value));
}

void append_le32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

bytes build_elf(const std::vector<segment> &segments, uint64_t file_size, content fill,
                uint16_t phnum)
{
    // Zero means one header per segment. A larger count adds empty entries, and a smaller one
    // leaves the last segments out of the table.
    if (phnum == 0)
        phnum = static_cast<uint16_t>(segments.size());
    bytes elf(file_size);
    if (fill == content::mixed)
        fill_mixed(elf.data(), file_size, file_size);
    else
        fill_pattern(elf.data(), file_size, 0);

    elf64_header h{};
    // The literal is split because "\x7fE" would be read as one longer hex escape, E being a hex
    // digit.
    std::memcpy(h.e_ident, "\x7f" "ELF\x02\x01\x01", 7);
    h.e_type = 2;
    h.e_machine = 0x3E;
    h.e_version = 1;
    h.e_entry = 0x1000000;
    h.e_phoff = sizeof(h);
    h.e_ehsize = sizeof(h);
    h.e_phentsize = sizeof(elf64_program_header);
    h.e_phnum = phnum;
    // Must come before the first put(), which would otherwise write past the buffer. Five headers
    // need 64 + 5 * 56 = 344 bytes.
    if (sizeof(h) + uint64_t(phnum) * sizeof(elf64_program_header) > file_size)
        throw std::invalid_argument("program headers do not fit the file");
    put(elf, 0, h);
    for (uint16_t i = 0; i < phnum; i++) {
        elf64_program_header ph{};
        if (i < segments.size()) {
            const segment &s = segments[i];
            ph.p_type = s.type;
            ph.p_flags = 5;
            ph.p_offset = s.offset;
            // Physical 0x1000000 becomes virtual 0xffffffff81000000.
            ph.p_vaddr = s.paddr + 0xffffffff80000000ull;
            ph.p_paddr = s.paddr;
            ph.p_filesz = s.filesz;
            ph.p_memsz = s.memsz;
            ph.p_align = 0x200000;
        }
        put(elf, sizeof(h) + uint64_t(i) * sizeof(ph), ph);
    }
    return elf;
}

std::vector<segment> kernel_like_segments()
{
    // The last loadable segment takes 0xC07000 bytes in memory but only 0xDC000 in the file. Its
    // file data ends at 0x1403000, just inside kernel_like_file_size.
    return {
        {PT_LOAD, 0x200000, 0x1000000, 0xDC9000, 0xDC9000},
        {PT_LOAD, 0x1000000, 0x1E00000, 0x110000, 0x110000},
        {PT_LOAD, 0x1200000, 0x1F10000, 0x16488, 0x16488},
        {PT_LOAD, 0x1327000, 0x1F27000, 0xDC000, 0xC07000},
        {PT_NOTE, 0xDC8F00, 0x1DC8F00, 0x100, 0x100},
    };
}

bytes deflate_raw(const bytes &data, int level)
{
    z_stream s{};
    // Negative window bits make zlib leave out its own header and trailer, since gzip() writes
    // those itself.
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // With room for the worst case, a single deflate call can finish the stream; any other result
    // is an error.
    bytes out(deflateBound(&s, data.size()));
    s.next_in = const_cast<Bytef *>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

bytes gzip(const bytes &data, const gzip_options &options)
{
    // Flag bits other than 0x04 and 0x08 go into the header as given but add no field.
    bytes out = {0x1F, 0x8B, 0x08, options.flags, 0, 0, 0, 0, 2, 3};
    // The gzip format puts the extra field before the name. Its length is stored in 16 bits, low
    // byte first.
    if (options.flags & 0x04) {
        out.push_back(static_cast<uint8_t>(options.extra.size()));
        out.push_back(static_cast<uint8_t>(options.extra.size() >> 8));
        out.insert(out.end(), options.extra.begin(), options.extra.end());
    }
    if (options.flags & 0x08) {
        out.insert(out.end(), options.name.begin(), options.name.end());
        out.push_back(0);
    }
    bytes deflated = deflate_raw(data, options.level);
    out.insert(out.end(), deflated.begin(), deflated.end());
    // Checksum and length both describe the uncompressed data, not the deflated bytes.
    append_le32(out, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
    append_le32(out, static_cast<uint32_t>(data.size()));
    return out;
}

// `before` must be large enough for the file and for every segment's target. It is taken by value
// and serves as the working area.
bytes expected_after_load(const bytes &elf, const std::vector<segment> &segments, bytes before)
{
    std::memcpy(before.data(), elf.data(), elf.size());
    for (const segment &s : segments) {
        if (s.type != PT_LOAD)
            continue;
        uint8_t *to = before.data() + (s.paddr - boot::kernel_physical_base);
        // Reads from the output area, not from `elf`, so a segment sees whatever earlier moves
        // have already overwritten.
        const uint8_t *from = before.data() + s.offset;
        // Source and target may overlap, which memcpy does not allow. The upward order is part of
        // the expected result, as a target above its source would pick up bytes already copied.
        for (uint64_t i = 0; i < s.filesz; i++)
            to[i] = from[i];
    }
    return before;
}

} // namespace test
