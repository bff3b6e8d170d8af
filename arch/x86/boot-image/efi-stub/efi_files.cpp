// Loading files named on the command line.
#include "efi-stub/efi_files.h"

#include "decompressor/string_routines.h"
#include "efi-stub/efi_cmdline.h"
#include "efi-stub/efi_console.h"
#include "efi-stub/efi_handles.h"
#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_services.h"

namespace {

constexpr efi_member fs_OpenVolume = {0x08, 0x08};
constexpr uint64_t file_info_FileSize = 8; // UINT64 in both layouts
constexpr uint64_t EFI_FILE_MODE_READ = 1;
constexpr uint32_t name_units = 255;

struct loaded_file {
    uint64_t handle;
    uint64_t size;
};
static_assert(sizeof(loaded_file) == 16);

bool ends_name(char c) { return c == ' ' || c == '\n' || c == 0; }

// The next occurrence of `option` from `from`: the start of its name (past
// the option and any '\' or '/'), or null.
const char *next_name(const char *from, const char *option)
{
    const char *p = boot::strstr(from, option);
    if (!p)
        return nullptr;
    p += boot::strlen(option);
    while (*p == '\\' || *p == '/')
        p++;
    return p;
}

const char *skip_name(const char *p)
{
    while (!ends_name(*p))
        p++;
    return p;
}

// Length of the UTF-8 sequence that lead byte `c` starts and its payload
// bits, or 0 for a byte that starts none.
uint32_t utf8_length(uint8_t c)
{
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF)
        return 3;
    if (c >= 0xF0 && c <= 0xF4)
        return 4;
    return 0;
}

// Decodes the code point at p (at most up to the name's end). A malformed
// sequence is one byte taken as U+FFFD.
uint32_t decode_utf8(const char *p, uint32_t *consumed)
{
    const uint8_t *s = reinterpret_cast<const uint8_t *>(p);
    uint32_t length = utf8_length(s[0]);
    *consumed = 1;
    if (length == 1)
        return s[0];
    if (length == 0)
        return 0xFFFD;
    uint32_t c = s[0] & (0x7F >> length);
    for (uint32_t i = 1; i < length; i++) {
        if ((s[i] & 0xC0) != 0x80) // also stops at a space or the NUL
            return 0xFFFD;
        c = (c << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0xFFFD;
    *consumed = length;
    return c;
}

void close_files(const loaded_file *files, int32_t from, int32_t count)
{
    for (int32_t i = from; i < count; i++)
        efi_file_release(files[i].handle);
}

} // namespace

const char *efi_copy_file_name(const char *name, char16_t out[256])
{
    // The command line is UTF-8: each character becomes one UTF-16 unit, or
    // a surrogate pair, which is never split at the 255-unit limit.
    uint32_t n = 0;
    const char *p = name;
    while (!ends_name(*p)) {
        uint32_t consumed;
        uint32_t c = *p == '/' ? '\\' : decode_utf8(p, &consumed);
        if (*p == '/')
            consumed = 1;
        uint32_t units = c >= 0x10000 ? 2 : 1;
        if (n + units > name_units)
            break;
        if (units == 2) {
            out[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = static_cast<char16_t>(c);
        }
        p += consumed;
    }
    out[n] = 0;
    return p;
}

efi_status efi_open_image_volume(uint64_t system_table, uint64_t loaded_image, uint64_t *directory)
{
    uint64_t device = efi_read_member(loaded_image, efi_loaded_image_members::DeviceHandle);
    uint64_t fs;
    efi_status status = efi_handle_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    if (efi_is_error(status)) {
        efi_print_ascii(system_table, "Failed to handle fs_proto\n");
        return status;
    }
    uint64_t root = 0;
    status = efi_call(efi_read_member(fs, fs_OpenVolume), fs, efi_word(&root));
    if (efi_is_error(status)) {
        efi_print_ascii(system_table, "Failed to open volume\n");
        return status;
    }
    *directory = root;
    return EFI_SUCCESS;
}

efi_status efi_file_open_sized(uint64_t system_table, uint64_t directory, const char16_t *name,
                               uint64_t *file, uint64_t *size)
{
    uint64_t handle = 0;
    uint64_t open = efi_read_member(directory, efi_file_members::Open);
    // OpenMode and Attributes are UINT64 by value. To x64 firmware the words
    // are mode 1 and attributes 0; 32-bit firmware takes the mode as two
    // words, low (1) then high (0), the same two words. Attributes would be
    // its sixth and seventh words, past the five the gate passes; firmware
    // reads them only when the mode creates a file, which reading does not.
    efi_status status =
        efi_call(open, directory, efi_word(&handle), efi_word(name), EFI_FILE_MODE_READ, 0);
    if (efi_is_error(status)) {
        efi_print_ascii(system_table, "Failed to open file: ");
        efi_print_utf16(system_table, name);
        efi_print_ascii(system_table, "\n");
        return status;
    }
    *file = handle;

    efi_guid info_id = EFI_FILE_INFO_ID;
    uint64_t get_info = efi_read_member(handle, efi_file_members::GetInfo);
    uint64_t info_size = 0;
    status = efi_call(get_info, handle, efi_word(&info_id), efi_word(&info_size), 0);
    if (status != EFI_BUFFER_TOO_SMALL) {
        efi_print_ascii(system_table, "Failed to get file info size\n");
        // A size query that "succeeds" with no buffer has given no size:
        // that must not reach the caller as a success.
        return efi_is_error(status) ? status : EFI_DEVICE_ERROR;
    }
    for (;;) {
        uint64_t info;
        status = efi_pool_alloc(info_size, &info);
        if (efi_is_error(status)) {
            efi_print_ascii(system_table, "Failed to alloc mem for file info\n");
            return status;
        }
        status = efi_call(get_info, handle, efi_word(&info_id), efi_word(&info_size), info);
        if (status == EFI_BUFFER_TOO_SMALL) {
            // The information grew in between: try again at its new size.
            efi_pool_free(info);
            continue;
        }
        *size = efi_load64(info + file_info_FileSize);
        efi_pool_free(info);
        if (efi_is_error(status))
            efi_print_ascii(system_table, "Failed to get initrd info\n");
        return status;
    }
}

efi_status efi_file_read_bytes(uint64_t file, uint64_t *count, uint64_t destination)
{
    return efi_call(efi_read_member(file, efi_file_members::Read), file, efi_word(count),
                    destination);
}

void efi_file_release(uint64_t file)
{
    efi_call(efi_read_member(file, efi_file_members::Close), file);
}

efi_status efi_load_cmdline_files(uint64_t system_table, uint64_t loaded_image, const char *cmdline,
                                  const char *option, uint64_t limit, uint64_t *address,
                                  uint64_t *size)
{
    if (!address || !size)
        return EFI_INVALID_PARAMETER;
    *address = 0;
    *size = 0;
    if (!cmdline || !*cmdline)
        return EFI_SUCCESS;

    int32_t count = 0;
    for (const char *p = next_name(cmdline, option); p; p = next_name(skip_name(p), option))
        count++;
    if (count == 0)
        return EFI_SUCCESS;

    uint64_t list;
    efi_status status = efi_pool_alloc(uint64_t(count) * sizeof(loaded_file), &list);
    if (efi_is_error(status)) {
        efi_print_ascii(system_table,
                        "EFI stub: ERROR: Failed to alloc mem for file handle list\n");
        return status;
    }
    loaded_file *files = reinterpret_cast<loaded_file *>(hw::phys(list));

    uint64_t root = 0;
    uint64_t total = 0;
    const char *p = cmdline;
    for (int32_t i = 0; i < count; i++) {
        char16_t name[name_units + 1];
        p = efi_copy_file_name(next_name(p, option), name);
        if (i == 0) {
            status = efi_open_image_volume(system_table, loaded_image, &root);
            if (efi_is_error(status)) {
                efi_pool_free(list);
                return status;
            }
        }
        files[i].handle = 0;
        files[i].size = 0;
        status = efi_file_open_sized(system_table, root, name, &files[i].handle, &files[i].size);
        if (efi_is_error(status)) {
            // A file opened but whose size was not obtained is closed too.
            close_files(files, 0, files[i].handle ? i + 1 : i);
            efi_file_release(root);
            efi_pool_free(list);
            return status;
        }
        total += files[i].size;
    }

    uint64_t region = 0;
    if (total == 0) {
        close_files(files, 0, count);
        efi_file_release(root);
        efi_pool_free(list);
        return EFI_SUCCESS;
    }

    status = efi_alloc_highmem(system_table, total, EFI_PAGE_SIZE, &region, limit);
    if (efi_is_error(status)) {
        efi_print_ascii(system_table, "EFI stub: ERROR: Failed to alloc highmem for files\n");
        close_files(files, 0, count);
        efi_file_release(root);
        efi_pool_free(list);
        return status;
    }
    if (region > limit) {
        efi_print_ascii(system_table, "EFI stub: ERROR: We've run out of free low memory\n");
        efi_free_pages(system_table, total, region);
        close_files(files, 0, count);
        efi_file_release(root);
        efi_pool_free(list);
        return EFI_INVALID_PARAMETER;
    }

    uint64_t destination = region;
    for (int32_t i = 0; i < count; i++) {
        uint64_t remaining = files[i].size;
        while (remaining) {
            uint64_t wanted = remaining < efi_file_read_chunk ? remaining : efi_file_read_chunk;
            uint64_t got = wanted;
            status = efi_file_read_bytes(files[i].handle, &got, destination);
            // A read that brings nothing before the end would never finish,
            // and one that claims more than asked has written past its place:
            // both end the loading as a failed read.
            if (!efi_is_error(status) && (got == 0 || got > wanted))
                status = EFI_DEVICE_ERROR;
            if (efi_is_error(status)) {
                efi_print_ascii(system_table, "EFI stub: ERROR: Failed to read file\n");
                efi_free_pages(system_table, total, region);
                close_files(files, i, count);
                efi_file_release(root);
                efi_pool_free(list);
                return status;
            }
            destination += got;
            remaining -= got;
        }
        efi_file_release(files[i].handle);
    }

    efi_file_release(root);
    efi_pool_free(list);
    *address = region;
    *size = total;
    return EFI_SUCCESS;
}
