// The "initrd=" names and the option "efi=" of the EFI stub's command line,
// and the file loader's firmware calls, against plain models: every
// occurrence of the option text (anywhere, also inside a word) names the
// file after it, past any '\' and '/', up to a space, line feed or NUL; the
// name is UTF-8, opened as UTF-16 with '\' for '/', a malformed byte as
// U+FFFD, cut before 255 units would be passed, the next search starting
// where the copy stopped. The files are loaded back to back, as high as
// they fit below the limit; "efi=" items (comma-separated to the line's
// end) starting with "nochunk" lift the read limit. The command line is an
// allocation of its own, exactly as long, so reading past its NUL is a
// sanitizer report.
//
// The firmware refuses calls by the input's choice (HandleProtocol,
// OpenVolume, Open, GetInfo, AllocatePool, AllocatePages, Read; a Read may
// also bring nothing or claim more than asked, and every Read may bring
// less than asked): the status, the result, the names opened and the size
// of every Read must be the model's, and whatever the outcome every handle
// opened is closed (the root's too), every pool block freed, and pages are
// left allocated only for the files of a success.
//
// Input: a flags byte (bits 0-2: file sizes are the name's length modulo
// this plus 1, times bits 4-5's scale; bit 3: the file of the name at index
// `missing` is absent; bit 6: a refused GetInfo size query answers
// EFI_SUCCESS), the index `missing`, the refusal masks of Open, GetInfo,
// Read, AllocatePages and AllocatePool (a byte each, call k refused when
// bit k is set), a byte with the volume's refusals (bit 0: HandleProtocol,
// bit 1: OpenVolume), the refusal status (bits 2-3) and what a refused Read
// does (bits 4-5), a byte with the free region's pages less 1 (bits 0-3)
// and the most one Read brings (bits 4-7: 2^(v-1), none for 0), a byte with
// the read chunk (bits 0-3: 2^(v+3) in place of the default, for 0 the
// default) and the limit (bits 4-7: that many half pages past the region's
// start, no limit for 0), then the command line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "efi-stub/efi_cmdline.h"
#include "efi-stub/efi_files.h"
#include "fuzz_firmware.h"
#include "fuzz_support.h"
#include "page_model.h"

namespace {

const std::string option = "initrd=";
constexpr size_t most_units = 255;

bool ends_name(char c) { return c == ' ' || c == '\n' || c == 0; }

// One character of a name at `p`: its code point (U+FFFD when malformed)
// and its bytes.
uint32_t next_character(const std::string &line, size_t p, size_t *bytes)
{
    uint8_t lead = uint8_t(line[p]);
    *bytes = 1;
    if (lead < 0x80)
        return lead;
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || p + length > line.size())
        return 0xFFFD;
    uint32_t c = lead & (0xFF >> (length + 1));
    for (size_t i = 1; i < length; i++) {
        uint8_t b = uint8_t(line[p + i]);
        if ((b & 0xC0) != 0x80)
            return 0xFFFD;
        c = c << 6 | (b & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    *bytes = length;
    return c;
}

// The name at `p` as UTF-16, and where the copy stopped.
std::u16string model_name(const std::string &line, size_t p, size_t *stop)
{
    std::u16string name;
    while (p < line.size() && !ends_name(line[p])) {
        size_t bytes;
        uint32_t c = line[p] == '/' ? '\\' : next_character(line, p, &bytes);
        if (line[p] == '/')
            bytes = 1;
        size_t units = c >= 0x10000 ? 2 : 1;
        if (name.size() + units > most_units)
            break;
        if (units == 2) {
            name += char16_t(0xD800 + ((c - 0x10000) >> 10));
            name += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            name += char16_t(c);
        }
        p += bytes;
    }
    *stop = p;
    return name;
}

// Where the name of the next occurrence from `from` starts, or npos.
size_t name_start(const std::string &line, size_t from)
{
    size_t at = line.find(option, from);
    if (at == std::string::npos)
        return at;
    at += option.size();
    while (at < line.size() && (line[at] == '\\' || line[at] == '/'))
        at++;
    return at;
}

std::vector<std::u16string> model_names(const std::string &line)
{
    // The occurrences are counted with whole names, then opened with cut ones.
    size_t count = 0;
    for (size_t p = name_start(line, 0); p != std::string::npos; count++) {
        while (p < line.size() && !ends_name(line[p]))
            p++;
        p = name_start(line, p);
    }
    std::vector<std::u16string> names;
    size_t p = 0;
    for (size_t i = 0; i < count; i++)
        names.push_back(model_name(line, name_start(line, p), &p));
    return names;
}

bool model_nochunk(const std::string &line)
{
    size_t at = line.find("efi=");
    if (at == std::string::npos)
        return false;
    std::string rest = line.substr(at + 4) + ",";
    for (size_t item = 0, comma; (comma = rest.find(',', item)) != std::string::npos;
         item = comma + 1)
        if (rest.compare(item, 7, "nochunk") == 0)
            return true;
    return false;
}

} // namespace

namespace {

using fuzz::service;

struct load_input {
    std::vector<std::u16string> names;
    std::map<std::u16string, std::vector<uint8_t>> files;
    uint64_t region, region_pages, limit, chunk, cap;
};

struct load_model {
    efi_status status = EFI_SUCCESS;
    uint64_t address = 0, size = 0;
    std::vector<std::u16string> opened;
    std::vector<uint64_t> read_asks;
    std::vector<uint8_t> contents;
};

// The loader's calls in their order, each refused when the firmware's mask
// says so; the first refusal ends the loading with its status.
load_model model_load(const load_input &in, const fuzz::firmware &f)
{
    load_model m;
    uint32_t calls[fuzz::service_count] = {};
    auto refuse = [&](service s) {
        uint32_t k = calls[int(s)]++;
        return k < 32 && (f.refuse[int(s)] >> k & 1);
    };
    auto failed = [&](efi_status status) {
        m.status = status;
        return m;
    };
    if (in.names.empty())
        return m;
    if (refuse(service::allocate_pool))   // the list of open files
        return failed(f.refusal);
    uint64_t total = 0;
    for (size_t i = 0; i < in.names.size(); i++) {
        if (i == 0 && (refuse(service::handle_protocol) || refuse(service::open_volume)))
            return failed(f.refusal);
        m.opened.push_back(in.names[i]);
        if (refuse(service::open))
            return failed(f.refusal);
        auto file = in.files.find(in.names[i]);
        if (file == in.files.end())
            return failed(EFI_NOT_FOUND);
        // A size query that "succeeds" gave no size: a device error.
        if (refuse(service::get_info))
            return failed(f.info_size_succeeds ? EFI_DEVICE_ERROR : f.refusal);
        if (refuse(service::allocate_pool) || refuse(service::get_info))
            return failed(f.refusal);
        total += file->second.size();
    }
    if (total == 0)
        return m;
    if (refuse(service::allocate_pool))   // the memory map's buffer
        return failed(f.refusal);
    uint32_t page_mask = f.refuse[int(service::allocate_pages)];
    fuzz::page_model place = fuzz::model_alloc_high(
        {{EfiConventionalMemory, in.region, in.region_pages}}, total, EFI_PAGE_SIZE, in.limit,
        [page_mask](size_t k) { return k < 32 && (page_mask >> k & 1); });
    if (place.status != EFI_SUCCESS)
        return failed(place.status);
    for (const std::u16string &name : in.names) {
        const std::vector<uint8_t> &data = in.files.at(name);
        for (uint64_t left = data.size(); left > 0;) {
            uint64_t ask = left < in.chunk ? left : in.chunk;
            m.read_asks.push_back(ask);
            if (refuse(service::read))
                return failed(f.refused_read == fuzz::bad_read::fails ? f.refusal
                                                                       : EFI_DEVICE_ERROR);
            left -= ask < in.cap ? ask : in.cap;
        }
        m.contents.insert(m.contents.end(), data.begin(), data.end());
    }
    m.address = place.address;
    m.size = total;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t header_bytes = 10;
    if (size < header_bytes)
        return 0;
    uint32_t modulus = (data[0] & 7) + 1;
    static const uint32_t scales[] = {1, 300, 4096, 4097};
    uint32_t scale = scales[data[0] >> 4 & 3];
    bool one_missing = data[0] & 8;
    size_t missing = data[1];
    std::string line(reinterpret_cast<const char *>(data + header_bytes), size - header_bytes);
    line = line.c_str();
    char *cmdline = static_cast<char *>(malloc(line.size() + 1));
    memcpy(cmdline, line.c_str(), line.size() + 1);

    fuzz::firmware &f = fuzz::firmware_reset();
    static const efi_status refusals[] = {EFI_DEVICE_ERROR, EFI_ACCESS_DENIED,
                                          EFI_OUT_OF_RESOURCES, EFI_NOT_READY};
    f.refuse[int(service::open)] = data[2];
    f.refuse[int(service::get_info)] = data[3];
    f.refuse[int(service::read)] = data[4];
    f.refuse[int(service::allocate_pages)] = data[5];
    f.refuse[int(service::allocate_pool)] = data[6];
    f.refuse[int(service::handle_protocol)] = data[7] & 1;
    f.refuse[int(service::open_volume)] = data[7] >> 1 & 1;
    f.refusal = refusals[data[7] >> 2 & 3];
    static const fuzz::bad_read reads[] = {fuzz::bad_read::fails, fuzz::bad_read::reads_nothing,
                                           fuzz::bad_read::claims_more, fuzz::bad_read::fails};
    f.refused_read = reads[data[7] >> 4 & 3];
    f.info_size_succeeds = data[0] & 0x40;
    f.read_cap = data[8] >> 4 ? uint64_t(1) << ((data[8] >> 4) - 1) : ~0ull;

    load_input in;
    in.names = model_names(line);
    in.region_pages = (data[8] & 15) + 1;
    in.region = reinterpret_cast<uintptr_t>(fuzz::firmware_free_region(in.region_pages, 0));
    in.limit = data[9] >> 4 ? in.region + (data[9] >> 4) * EFI_PAGE_SIZE / 2 : ~0ull;
    in.cap = f.read_cap;
    // Each name's file: its UTF-16 units' low bytes, repeated, as many as
    // the name's length modulo the input's times the scale; the missing one
    // (under any of its names) not.
    for (const std::u16string &name : in.names) {
        std::vector<uint8_t> contents(name.size() % modulus * scale);
        for (size_t k = 0; k < contents.size(); k++)
            contents[k] = uint8_t(name[k % name.size()] + k / name.size());
        in.files[name] = contents;
    }
    if (one_missing && missing < in.names.size())
        in.files.erase(in.names[missing]);
    f.files = in.files;

    efi_file_read_chunk = 0x100000;
    efi_scan_options(cmdline);
    fuzz::require(efi_file_read_chunk == (model_nochunk(line) ? ~0ull : 0x100000),
                  "efi_scan_options disagrees with the model");
    if ((data[9] & 15) && efi_file_read_chunk == 0x100000)
        efi_file_read_chunk = uint64_t(1) << ((data[9] & 15) + 3);
    in.chunk = efi_file_read_chunk;
    load_model m = model_load(in, f);

    uint64_t image = fuzz::firmware_loaded_image(0, 0);
    uint64_t address = 1, loaded = 1;
    efi_status status = efi_load_cmdline_files(f.system_table, image, cmdline, option.c_str(),
                                               in.limit, &address, &loaded);
    fuzz::require(f.open_files == 0, "a file left open");
    fuzz::require(f.pool.empty(), "a pool block left allocated");
    fuzz::require(in.names.size() > 0 || f.calls[int(service::handle_protocol)] == 0,
                  "the volume opened for no name");
    fuzz::require(status == m.status, "the loading's status disagrees with the model");
    fuzz::require(f.opened == m.opened, "the names opened disagree with the model");
    fuzz::require(f.read_asks == m.read_asks, "the reads asked for disagree with the model");
    fuzz::require(address == m.address && loaded == m.size,
                  "the loaded region disagrees with the model");
    if (m.status == EFI_SUCCESS && m.size != 0) {
        fuzz::require(f.pages.size() == 1 && f.pages.count(address) == 1,
                      "the files' pages are not the one allocation");
        fuzz::require(memcmp(reinterpret_cast<void *>(address), m.contents.data(), loaded) == 0,
                      "the files do not stand back to back");
    } else {
        fuzz::require(f.pages.empty(), "pages left allocated by a loading that gave none");
    }
    free(cmdline);
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    // flags, missing, refusal masks (Open, GetInfo, Read, AllocatePages,
    // AllocatePool), volume/status/read byte, region/cap byte, chunk/limit
    // byte, then the line.
    auto input = [](uint8_t flags, uint8_t missing, const std::string &line,
                    std::vector<uint8_t> firmware = {}) {
        firmware.resize(8, 0);
        bytes b = {flags, missing};
        b.insert(b.end(), firmware.begin(), firmware.end());
        b.insert(b.end(), line.begin(), line.end());
        return b;
    };
    std::string long_name = "initrd=" + std::string(300, 'a') + "initrd=b";
    std::string three = "initrd=a.img initrd=bb.img initrd=ccc.img";
    return {
        input(7, 0, "root=/dev/sda1 initrd=\\a.img initrd=/b.img quiet"),
        input(3, 0, "initrd=boot/x.img\nmore initrd=y"),
        input(2, 0, "myinitrd=a.img initrd=a\tb efi=foo quiet,nochunk"),
        input(1, 0, long_name),
        input(5, 0,
              "initrd=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe0 "
              "x"),
        input(9, 1, "initrd=a initrd=b initrd=c efi=nochunkX"),
        input(4, 0, "initrd=//// initrd= efi=foo nochunk"),
        input(6, 0, "initrd=" + std::string(254, 'z') + "\xf0\x9f\x98\x80"),
        // Each refusal in turn, with files of 1500, 1800 and 2100 bytes.
        input(0x17, 0, three, {0x02}),                    // the second Open
        input(0x17, 0, three, {0, 0x04}),                 // the second file's size query
        input(0x57, 0, three, {0, 0x01}),                 // a size query that "succeeds"
        input(0x17, 0, three, {0, 0x08}),                 // the second file's GetInfo
        input(0x17, 0, three, {0, 0, 0x04, 0, 0, 0x00, 0x87, 0x05}), // a Read, short reads
        input(0x17, 0, three, {0, 0, 0x01, 0, 0, 0x10, 0x07}),       // a Read of nothing
        input(0x17, 0, three, {0, 0, 0x02, 0, 0, 0x20, 0x07}),       // a Read claiming more
        input(0x17, 0, three, {0, 0, 0, 0x01, 0, 0, 0x07}), // the highest place refused
        input(0x17, 0, three, {0, 0, 0, 0x01, 0, 0, 0x01}), // ... and no lower one
        input(0x17, 0, three, {0, 0, 0, 0, 0x01}),          // the list of files
        input(0x17, 0, three, {0, 0, 0, 0, 0x02}),          // a file's information
        input(0x17, 0, three, {0, 0, 0, 0, 0x10}),          // the map's buffer
        input(0x17, 0, three, {0, 0, 0, 0, 0, 0x05}),       // HandleProtocol, access denied
        input(0x17, 0, three, {0, 0, 0, 0, 0, 0x0A}),       // OpenVolume
        input(0x1F, 1, three, {0, 0, 0, 0, 0, 0, 0x0F}),    // a file missing
        input(0x17, 0, three, {0, 0, 0, 0, 0, 0, 0x0F, 0x63}), // a limit inside the region
        input(0x31, 0, three, {0, 0, 0, 0, 0, 0, 0x2F, 0x04}), // 4097-byte files, small chunks
    };
}

} // namespace fuzz
