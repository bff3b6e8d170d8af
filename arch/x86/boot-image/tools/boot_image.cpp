#include "boot_image.h"

#include <string.h>

#include <asm/bootparam.h>

#include "kernel_elf_check.h"
#include "pe_coff.h"

namespace mkimage {

namespace {

constexpr uint32_t coff_header_offset = 0x86;
constexpr uint32_t optional_header_offset = 0x9A;
constexpr uint32_t section_table_offset = 0x13A;
constexpr uint32_t section_table_end = 0x1DA;
constexpr uint32_t sentinel_offset = 0x1EF;
// These tie the literal offsets to the record sizes: 0x86 plus the 20-byte COFF header is 0x9A,
// and 0x13A plus four 40-byte section headers is 0x1DA. A record that changes size stops the build
// instead of overlapping its neighbour in the file.
static_assert(coff_header_offset == pe_signature_offset + 4);
static_assert(optional_header_offset == coff_header_offset + sizeof(coff_file_header));
static_assert(section_table_offset == optional_header_offset + sizeof(pe32plus_optional_header));
static_assert(section_table_end == section_table_offset + 4 * sizeof(pe_section_header));
static_assert(sentinel_offset == offsetof(boot_params, sentinel));
static_assert(setup_code_offset == SETUP_HEADER_OFFSET + sizeof(setup_header));

constexpr uint32_t setup_signature_value = 0x5A5AAA55;

// Works for any non-zero unit, not just powers of two: 1025 in units of 512 gives 1536 / 512 * 512
// = 1536, and an exact multiple stays as it is.
uint64_t round_up(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

template <typename T> void put(std::vector<uint8_t> &file, uint32_t offset, const T &record)
{
    memcpy(file.data() + offset, &record, sizeof record);
}

pe_section_header section(const char *name, uint32_t size, uint32_t address, uint32_t raw_size,
                          uint32_t raw_offset, uint32_t characteristics)
{
    pe_section_header s{};
    // strncpy fills the rest of the fixed-size name field with zeros; a name that fills it
    // completely would carry no NUL.
    strncpy(s.Name, name, sizeof s.Name);
    s.VirtualSize = size;
    s.VirtualAddress = address;
    s.SizeOfRawData = raw_size;
    s.PointerToRawData = raw_offset;
    s.Characteristics = characteristics;
    return s;
}

// The setup header of this image: constants of the boot protocol and the
// values computed from the parts' sizes and places.
setup_header make_setup_header(const image_parts &parts, uint32_t setup_size,
                               uint32_t file_size, uint32_t init_size)
{
    setup_header h{};
    // The field leaves out the first sector, the boot sector: a setup_size of 0x4000 is 32 sectors
    // and is stored as 31.
    h.setup_sects = static_cast<uint8_t>(setup_size / 512 - 1);
    h.root_flags = 1;
    // Counted in 16-byte units from the end of the setup; build_boot_image has already padded that
    // part to 16, so nothing is rounded here.
    h.syssize = static_cast<uint32_t>(round_up(file_size - setup_size, 16) / 16);
    h.ram_size = 0;
    h.vid_mode = 0xFFFF;                       // the normal text mode
    h.root_dev = 0;
    h.boot_flag = BOOT_FLAG_MAGIC;
    // Short jump over the header to setup_entry: EB, then 0x268 - 0x202.
    h.jump = static_cast<uint16_t>(0xEB | (setup_code_offset - 0x202) << 8);
    h.header = SETUP_HEADER_MAGIC;
    h.version = BOOT_PROTOCOL_VERSION;
    h.realmode_swtch = 0;
    h.start_sys_seg = 0x1000;
    // The boot protocol counts this pointer from 0x200, so text at file offset 0x300 is stored as
    // 0x100.
    h.kernel_version = static_cast<uint16_t>(parts.setup.version_text - 0x200);
    h.type_of_loader = 0;
    h.loadflags = LOADED_HIGH;
    h.setup_move_size = 0x8000;
    h.code32_start = 0x100000;
    h.heap_end_ptr = static_cast<uint16_t>(parts.setup.setup_end);
    h.cmd_line_ptr = 0;
    h.initrd_addr_max = 0x7FFFFFFF;
    h.kernel_alignment = 0x200000;
    h.relocatable_kernel = 1;
    h.min_alignment = 21;                      // 2^21 = kernel_alignment
    h.xloadflags = XLF_KERNEL_64 | XLF_CAN_BE_LOADED_ABOVE_4G | XLF_EFI_HANDOVER_32 |
                   XLF_EFI_HANDOVER_64 | XLF_EFI_KEXEC;
    h.cmdline_size = 0x7FF;
    h.hardware_subarch = 0;
    h.hardware_subarch_data = 0;
    h.payload_offset = parts.decompressor.payload_offset;
    h.payload_length = parts.decompressor.payload_length;
    h.setup_data = 0;
    h.pref_address = kernel_physical_base;
    h.init_size = init_size;
    h.handover_offset = parts.decompressor.efi_handover_entry_32;
    return h;
}

void put_pe_headers(std::vector<uint8_t> &file, const image_parts &parts, uint32_t setup_size,
                    uint32_t file_size, uint32_t init_size)
{
    memcpy(file.data() + pe_signature_offset, "PE\0\0", 4);

    coff_file_header coff{};
    coff.Machine = PE_MACHINE_X86_64;
    coff.NumberOfSections = 4;
    coff.NumberOfSymbols = 1;
    coff.SizeOfOptionalHeader = sizeof(pe32plus_optional_header);
    coff.Characteristics = COFF_CHARACTERISTICS;
    put(file, coff_header_offset, coff);

    pe32plus_optional_header opt{};
    opt.Magic = PE_MAGIC_PE32PLUS;
    opt.MajorLinkerVersion = 0x02;
    opt.MinorLinkerVersion = 0x14;
    opt.SizeOfCode = file_size - 0x200;
    // Cannot wrap: build_boot_image refuses a file longer than init_size.
    opt.SizeOfUninitializedData = init_size - file_size;
    opt.AddressOfEntryPoint = setup_size + parts.decompressor.efi_image_entry;
    opt.BaseOfCode = 0x200;
    opt.SectionAlignment = 0x200000;
    opt.FileAlignment = 0x20;
    opt.SizeOfImage = init_size;
    opt.SizeOfHeaders = 0x200;
    opt.Subsystem = PE_SUBSYSTEM_EFI_APPLICATION;
    opt.NumberOfRvaAndSizes = 6;
    put(file, optional_header_offset, opt);

    // Every section's address equals its file offset.
    const uint32_t reloc = setup_size - reloc_block_size;
    // The sections follow one another without gaps: .setup from 0x200 to the relocation block,
    // .reloc up to setup_size, .text up to file_size and .bss up to init_size. The last has no
    // bytes in the file, hence its zero raw size and offset.
    const pe_section_header table[4] = {
        section(".setup", reloc - 0x200, 0x200, reloc - 0x200, 0x200, SECTION_CODE),
        section(".reloc", reloc_block_size, reloc, reloc_block_size, reloc, SECTION_RELOC),
        section(".text", file_size - setup_size, setup_size, file_size - setup_size, setup_size,
                SECTION_CODE),
        section(".bss", init_size - file_size, file_size, 0, 0, SECTION_BSS),
    };
    for (int i = 0; i < 4; i++)
        put(file, section_table_offset + i * sizeof(pe_section_header), table[i]);
}

} // namespace

std::string build_boot_image(const image_parts &parts, boot_image_file *image, image_numbers *numbers)
{
    const setup_part &setup = parts.setup;
    const decompressor_part &decompressor = parts.decompressor;

    if (parts.boot_sector.size() != boot_sector_code_size)
        return "boot sector code is not " + std::to_string(boot_sector_code_size) + " bytes";

    // The setup must end in its signature and hold room for the version text.
    uint32_t data_end = static_cast<uint32_t>(setup.bytes.size());
    if (data_end < setup_code_offset + 4)
        return "setup holds no code";
    uint32_t signature;
    memcpy(&signature, setup.bytes.data() + data_end - 4, 4);
    if (signature != setup_signature_value)
        return "setup does not end in setup_signature";
    if (parts.version_text.size() + 1 > setup.version_room || setup.version_text < setup_code_offset ||
        setup.version_text + uint64_t(setup.version_room) > data_end - 4)
        return "version text does not fit the setup's room for it (" +
               std::to_string(setup.version_room) + " bytes)";
    if (setup.setup_end < data_end || setup.setup_end > 0xFFFF)
        return "setup end outside the setup segment";

    // S: the setup and the ".reloc" block, in whole sectors.
    uint64_t setup_size = round_up(uint64_t(data_end) + reloc_block_size, 512);
    if (setup_size / 512 - 1 > 0xFF)
        return "setup longer than 255 sectors";

    // The protected-mode part, padded with zeros so that syssize counts the
    // file exactly, then the checksum.
    if (decompressor.size == 0 ||
        uint64_t(decompressor.payload_offset) + decompressor.payload_length > decompressor.size)
        return "payload lies outside the decompressor";
    uint64_t protected_size = round_up(decompressor.size + 4, 16);
    uint64_t file_size = setup_size + protected_size;

    uint64_t span_decompressor = decompressor.extract_offset + decompressor.image_end;
    uint64_t init_size = parts.kernel_memory_span;
    if (span_decompressor > init_size)
        init_size = span_decompressor;
    if (parts.kernel_file_size > init_size)
        init_size = parts.kernel_file_size;
    if (init_size > 0xFFFFFFFFull)
        return "init_size does not fit its 32-bit field";
    if (file_size > init_size)
        return "file longer than init_size";

    // The setup area, then the protected-mode part as the decompressor's
    // pieces, which are never copied.
    std::vector<uint8_t> file(setup_size, 0);
    memcpy(file.data(), parts.boot_sector.data(), boot_sector_code_size);
    file[sentinel_offset] = 0xFF;
    file[sentinel_offset + 1] = 0xFF;
    memcpy(file.data() + setup_code_offset, setup.bytes.data() + setup_code_offset,
           data_end - setup_code_offset);
    memcpy(file.data() + setup.version_text, parts.version_text.c_str(), parts.version_text.size() + 1);

    pe_base_relocation_block reloc{};
    reloc.PageRVA = static_cast<uint32_t>(setup_size - reloc_block_size + sizeof reloc);
    reloc.BlockSize = sizeof reloc;
    reloc.entry = 0;
    put(file, static_cast<uint32_t>(setup_size - reloc_block_size), reloc);

    put(file, SETUP_HEADER_OFFSET,
        make_setup_header(parts, static_cast<uint32_t>(setup_size), static_cast<uint32_t>(file_size),
                          static_cast<uint32_t>(init_size)));
    put_pe_headers(file, parts, static_cast<uint32_t>(setup_size), static_cast<uint32_t>(file_size),
                   static_cast<uint32_t>(init_size));

    image->head = std::move(file);
    image->pieces = {{image->head.data(), image->head.size()}};
    image->pieces.insert(image->pieces.end(), decompressor.pieces.begin(), decompressor.pieces.end());
    image->pieces.push_back({nullptr, protected_size - 4 - decompressor.size});

    // Last: the CRC-32 of everything before it, without the final
    // inversion, so the CRC-32 of the whole file is 0xFFFFFFFF.
    uint32_t stored = crc32_of_pieces(image->pieces) ^ 0xFFFFFFFFu;
    image->tail = {static_cast<uint8_t>(stored), static_cast<uint8_t>(stored >> 8),
                   static_cast<uint8_t>(stored >> 16), static_cast<uint8_t>(stored >> 24)};
    image->pieces.push_back({image->tail.data(), image->tail.size()});

    numbers->setup_size = static_cast<uint32_t>(setup_size);
    numbers->file_size = static_cast<uint32_t>(file_size);
    numbers->init_size = static_cast<uint32_t>(init_size);
    numbers->span_kernel = parts.kernel_memory_span;
    numbers->span_decompressor = span_decompressor;
    numbers->span_decompressed = parts.kernel_file_size;
    return "";
}

} // namespace mkimage
