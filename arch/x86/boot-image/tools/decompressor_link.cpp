#include "decompressor_link.h"

#include <string.h>
#include <unistd.h>

#include "elf64.h"
#include "file_io.h"
#include "link_check.h"
#include "run_command.h"

namespace mkimage {

bool link_decompressor(const decompressor_link_inputs &in, scratch_dir &scratch,
                       const std::vector<uint8_t> &payload, uint64_t decompressed_size,
                       const std::string &out_elf, std::string *error)
{
    std::string payload_bin = scratch.file("payload.gz");
    std::string payload_obj = scratch.file("payload.o");
    if (!write_file(payload_bin, payload, error))
        return false;
    if (!run_command({in.objcopy, "-I", "binary", "-O", "elf64-x86-64", "-B", "i386:x86-64",
                      "--rename-section", ".data=.payload,alloc,load,readonly,data,contents",
                      payload_bin, payload_obj},
                     error))
        return false;
    if (access(in.objects.c_str(), R_OK) != 0) {
        *error = "decompressor object list " + in.objects + " missing: build the project first";
        return false;
    }
    if (!run_command({in.linker, "-m", "elf_x86_64", "-static", "-nostdlib", "--build-id=none",
                      "-z", "noexecstack", "-z", "max-page-size=4096", "--no-warn-rwx-segments",
                      "--emit-relocs", "--gc-sections", "-T", in.linker_script,
                      "--defsym=kernel_decompressed_size=" + std::to_string(decompressed_size),
                      "-o", out_elf, "@" + in.objects, payload_obj},
                     error)) {
        *error = "linking the decompressor failed";
        return false;
    }
    std::vector<uint8_t> elf;
    if (!read_file("linked decompressor", out_elf, &elf, error))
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
    if (!symbol_value(elf, "payload_offset", &payload_offset, error) ||
        !symbol_value(elf, "payload_length", &payload_length, error) ||
        !symbol_value(elf, "efi_handover_entry_32", &handover, error) ||
        !symbol_value(elf, "efi_image_entry", &efi_entry, error) ||
        !symbol_value(elf, "extract_offset", &extract_offset, error) ||
        !symbol_value(elf, "decompressor_image_end", &image_end, error) ||
        !symbol_value(elf, "decompressor_data_end", &data_end, error))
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

} // namespace mkimage
