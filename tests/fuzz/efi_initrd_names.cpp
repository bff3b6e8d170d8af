// The "initrd=" names and the option "efi=" of the EFI stub's command line,
// against plain models: every occurrence of the option text (anywhere, also
// inside a word) names the file after it, past any '\' and '/', up to a
// space, line feed or NUL; the name is UTF-8, opened as UTF-16 with '\' for
// '/', a malformed byte as U+FFFD, cut before 255 units would be passed, the
// next search starting where the copy stopped. The files are loaded back to
// back; "efi=" items (comma-separated to the line's end) starting with
// "nochunk" lift the read limit. The command line is an allocation of its
// own, exactly as long, so reading past its NUL is a sanitizer report.
//
// Input: a flags byte (bits 0-2: file sizes are the name's length modulo
// this plus 1; bit 3: the file of the name at index `missing` is absent),
// the index `missing`, then the command line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi-stub/efi_cmdline.h"
#include "efi-stub/efi_files.h"
#include "fuzz_firmware.h"
#include "fuzz_support.h"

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t modulus = (data[0] & 7) + 1;
    bool one_missing = data[0] & 8;
    size_t missing = data[1];
    std::string line(reinterpret_cast<const char *>(data + 2), size - 2);
    line = line.c_str();
    char *cmdline = static_cast<char *>(malloc(line.size() + 1));
    memcpy(cmdline, line.c_str(), line.size() + 1);

    std::vector<std::u16string> names = model_names(line);
    fuzz::firmware &f = fuzz::firmware_reset();
    uint8_t *region = fuzz::firmware_free_region(4, 0);
    // Each name's file: its UTF-16 units' low bytes, as many as the name's
    // length modulo the input's; the missing one (under any of its names) not.
    for (const std::u16string &name : names) {
        std::vector<uint8_t> contents(name.size() % modulus);
        for (size_t k = 0; k < contents.size(); k++)
            contents[k] = uint8_t(name[k]);
        f.files[name] = contents;
    }
    if (one_missing && missing < names.size())
        f.files.erase(names[missing]);
    size_t first_missing = 0;
    std::vector<uint8_t> expected;
    for (; first_missing < names.size() && f.files.count(names[first_missing]); first_missing++)
        expected.insert(expected.end(), f.files[names[first_missing]].begin(),
                        f.files[names[first_missing]].end());
    bool fails = first_missing < names.size();

    efi_file_read_chunk = 0x100000;
    efi_scan_options(cmdline);
    fuzz::require(efi_file_read_chunk == (model_nochunk(line) ? ~0ull : 0x100000),
                  "efi_scan_options disagrees with the model");

    uint64_t image = fuzz::firmware_loaded_image(0, 0);
    uint64_t address = 1, loaded = 1;
    efi_status status = efi_load_cmdline_files(f.system_table, image, cmdline, option.c_str(),
                                               ~0ull, &address, &loaded);
    fuzz::require(f.open_files == 0, "a file left open");
    if (fails) {
        fuzz::require(status == EFI_NOT_FOUND && address == 0 && loaded == 0,
                      "a missing file does not fail the loading");
        names.resize(first_missing + 1);
        fuzz::require(f.opened == names, "the names opened disagree with the model");
    } else {
        fuzz::require(status == EFI_SUCCESS, "the loading failed");
        fuzz::require(f.opened == names, "the names opened disagree with the model");
        fuzz::require(loaded == expected.size(), "the loaded size disagrees with the files");
        if (loaded == 0)
            fuzz::require(address == 0, "an address for nothing loaded");
        else
            fuzz::require(reinterpret_cast<uint8_t *>(address) >= region &&
                              memcmp(reinterpret_cast<void *>(address), expected.data(), loaded) ==
                                  0,
                          "the files do not stand back to back");
    }
    free(cmdline);
    return 0;
}

namespace fuzz {

std::vector<bytes> seeds()
{
    auto input = [](uint8_t flags, uint8_t missing, const std::string &line) {
        bytes b = {flags, missing};
        b.insert(b.end(), line.begin(), line.end());
        return b;
    };
    std::string long_name = "initrd=" + std::string(300, 'a') + "initrd=b";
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
    };
}

} // namespace fuzz
