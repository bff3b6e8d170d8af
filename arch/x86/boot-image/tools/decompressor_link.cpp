/*
 * Runs the linker over the decompressor's objects and the payload, then turns the resulting ELF
 * into the pieces and offsets the boot image is assembled from. The linking step loads the output
 * back into memory and rejects it if the relocation check reports problems. The reading step takes
 * its offsets from symbols in those same bytes, splits the loaded range into pieces and compares
 * the payload inside with the payload object on disk. The ELF's bytes are shared between both
 * steps, so the caller keeps them alive and unchanged while the pieces are in use.
 */
#include "decompressor_link.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "elf64.h"
#include "file_io.h"
#include "payload_object.h"
#include "link_check.h"
#include "run_command.h"

namespace mkimage {

namespace {

// Whether the `length` bytes at `bytes` are those of the file at `path`
// from `offset` on, read a piece at a time.
bool holds_file_bytes(const uint8_t *bytes, uint64_t length, const std::string &path, uint64_t offset)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        fclose(f);
        return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t done = 0;
    size_t n;
    bool same = true;
    // Each read is capped at what is left of `length`, so memcmp never runs past the end of
    // `bytes`.
    while (same && done < length && (n = fread(buffer.data(), 1, std::min<uint64_t>(buffer.size(), length - done), f)) > 0) {
        same = memcmp(bytes + done, buffer.data(), n) == 0;
        done += n;
    }
    // A file that ends early leaves `done` short of `length` and counts as different, as does a
    // read error.
    same = same && !ferror(f) && done >= length;
    fclose(f);
    return same;
}

} // namespace

// On a failed relocation check `out_elf` stays on disk and `elf` is already filled, so only a true
// result makes them usable.
bool link_decompressor(const decompressor_link_inputs &in, const std::string &payload,
                       uint64_t decompressed_size,
                       const std::string &out_elf, std::vector<uint8_t> *elf, std::string *error)
{
    if (access(in.objects.c_str(), R_OK) != 0) {
        *error = "decompressor object list " + in.objects + " missing: build the project first";
        return false;
    }
    // The relocation check depends on --emit-relocs, which keeps the relocation entries in the
    // linked output. The "@" makes the linker read further arguments from the object list.
    if (!run_command({in.linker, "-m", "elf_x86_64", "-static", "-nostdlib", "--build-id=none",
                      "-z", "noexecstack", "-z", "max-page-size=4096", "--no-warn-rwx-segments",
                      "--emit-relocs", "--gc-sections", "-T", in.linker_script,
                      "--defsym=kernel_decompressed_size=" + std::to_string(decompressed_size),
                      "-o", out_elf, "@" + in.objects, payload},
                     error)) {
        *error = "linking the decompressor failed";
        return false;
    }
    if (!read_file("linked decompressor", out_elf, elf, error))
        return false;
    std::string problems = check_decompressor_relocations(*elf);
    if (!problems.empty()) {
        *error = "the linked decompressor needs run-time relocation:\n" + problems;
        if (error->back() == '\n')
            error->pop_back();
        return false;
    }
    return true;
}

// `part` gets its pieces and size before the payload is compared, so after a false result it may
// be half filled.
bool read_decompressor(const std::vector<uint8_t> &bytes, const std::string &payload,
                       uint64_t payload_length_built, decompressor_part *part, std::string *error)
{
    elf64_file elf(bytes);
    uint64_t payload_offset, payload_length, handover, efi_entry, extract_offset, image_end, data_end;
    // An ELF that could not be parsed has an empty symbol table and is turned away here as well.
    if (!symbol_value(elf, "payload_offset", &payload_offset, error) ||
        !symbol_value(elf, "payload_length", &payload_length, error) ||
        !symbol_value(elf, "efi_handover_entry_32", &handover, error) ||
        !symbol_value(elf, "efi_image_entry", &efi_entry, error) ||
        !symbol_value(elf, "extract_offset", &extract_offset, error) ||
        !symbol_value(elf, "decompressor_image_end", &image_end, error) ||
        !symbol_value(elf, "decompressor_data_end", &data_end, error))
        return false;
    const std::string not_as_built = "the linked decompressor does not hold the payload as built";
    if (data_end > 0xFFFFFFFFull || payload_length != payload_length_built) {
        *error = not_as_built;
        return false;
    }
    std::string problem = loaded_pieces(elf, data_end, &part->pieces);
    if (!problem.empty()) {
        *error = "linked decompressor: " + problem;
        return false;
    }
    part->size = data_end;
    // The payload lies in one piece, its section's bytes.
    const file_piece *holder = nullptr;
    uint64_t at = 0;
    for (const file_piece &p : part->pieces) {
        // Comparing by subtraction avoids overflow in offset plus length. With a piece at 0x1000
        // of size 0x500 and a payload at 0x1200, 0x200 bytes are skipped and at most 0x300 fit.
        if (payload_offset >= at && payload_offset - at <= p.size && payload_length <= p.size - (payload_offset - at))
            holder = &p;
        // Leaving before `at` advances keeps it at the holder's start, which the comparison below
        // subtracts from `payload_offset`.
        if (holder)
            break;
        at += p.size;
    }
    if (holder == nullptr || (holder->bytes == nullptr && payload_length != 0) ||
        (payload_length != 0 && !holds_file_bytes(holder->bytes + (payload_offset - at), payload_length,
                                                  payload, payload_object_data_offset))) {
        *error = not_as_built;
        return false;
    }
    // Both casts keep the full value: the payload lies inside a piece, and the pieces end at
    // `data_end`, which was checked to fit 32 bits.
    part->payload_offset = static_cast<uint32_t>(payload_offset);
    part->payload_length = static_cast<uint32_t>(payload_length);
    part->efi_handover_entry_32 = static_cast<uint32_t>(handover);
    part->efi_image_entry = static_cast<uint32_t>(efi_entry);
    part->extract_offset = extract_offset;
    part->image_end = image_end;
    return true;
}

} // namespace mkimage
