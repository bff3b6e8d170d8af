// Assembling the boot image file from its parts: the setup area (first
// sector with its DOS and PE/COFF headers, the setup header, the real-mode
// setup ending in setup_signature, the ".reloc" block), the protected-mode
// part (the decompressor linked for this kernel, payload inside) and the
// checksum.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "file_piece.h"

namespace mkimage {

// File offsets fixed by the boot protocol and the first sector.
constexpr uint32_t boot_sector_code_size = 0x82;    // code, DOS fields, text: up to "PE"
constexpr uint32_t pe_signature_offset = 0x82;
constexpr uint32_t setup_code_offset = 0x268;       // setup_entry, the jump's target
constexpr uint32_t reloc_block_size = 0x20;

// The real-mode setup as placed in the setup area: bytes[i] lands at file
// offset i; offsets below setup_code_offset are ignored.
struct setup_part {
    std::vector<uint8_t> bytes;   // up to and including setup_signature
    uint32_t setup_end = 0;       // first offset past its zero-initialised data
    uint32_t version_text = 0;    // room for the version text
    uint32_t version_room = 0;
};

// The decompressor linked at address 0 for this kernel: from link address
// 0 up to the end of its initialised data, `size` bytes, as the pieces of
// the linked ELF's bytes they are (the payload among them), never copied.
struct decompressor_part {
    std::vector<file_piece> pieces;
    uint64_t size = 0;
    uint32_t payload_offset = 0;
    uint32_t payload_length = 0;
    uint32_t efi_handover_entry_32 = 0;
    uint32_t efi_image_entry = 0;
    uint64_t extract_offset = 0;
    uint64_t image_end = 0;       // end of its memory image: BSS and page tables
};

struct image_parts {
    std::vector<uint8_t> boot_sector;   // boot_sector_code_size bytes
    setup_part setup;
    decompressor_part decompressor;
    std::string version_text;
    uint64_t kernel_memory_span = 0;    // kernel_facts::memory_span
    uint64_t kernel_file_size = 0;      // ISIZE
};

// The sizes the file was built from, for the build's report.
struct image_numbers {
    uint32_t setup_size = 0;            // S
    uint32_t file_size = 0;             // F
    uint32_t init_size = 0;             // I
    uint64_t span_kernel = 0;
    uint64_t span_decompressor = 0;
    uint64_t span_decompressed = 0;
};

// The file as the pieces it is written from, in order: the setup area
// (`head`), the decompressor's pieces, the zeros that pad the protected-mode
// part and the checksum (`tail`). `pieces` point into `head`, `tail` and
// the parts' decompressor bytes, which must outlive them.
struct boot_image_file {
    std::vector<uint8_t> head;
    std::vector<uint8_t> tail;
    std::vector<file_piece> pieces;
};

// Returns "" and the file, or the reason it cannot be built.
std::string build_boot_image(const image_parts &parts, boot_image_file *image, image_numbers *numbers);

} // namespace mkimage
