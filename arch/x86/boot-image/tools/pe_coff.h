// The PE/COFF records of the image's first sector, as UEFI firmware reads
// them: the COFF file header, the PE32+ optional header with six data
// directories and the section table. Offsets are those of the records; the
// file offsets they land at are asserted in boot_image.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace mkimage {

struct __attribute__((packed)) coff_file_header {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};
static_assert(offsetof(coff_file_header, NumberOfSymbols) == 12);
static_assert(offsetof(coff_file_header, Characteristics) == 18);
static_assert(sizeof(coff_file_header) == 20);

struct __attribute__((packed)) pe_data_directory {
    uint32_t VirtualAddress;
    uint32_t Size;
};

struct __attribute__((packed)) pe32plus_optional_header {
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint64_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint64_t SizeOfStackReserve;
    uint64_t SizeOfStackCommit;
    uint64_t SizeOfHeapReserve;
    uint64_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
    pe_data_directory DataDirectory[6];   // export .. base relocation, all zero
};
static_assert(offsetof(pe32plus_optional_header, SizeOfCode) == 4);
static_assert(offsetof(pe32plus_optional_header, AddressOfEntryPoint) == 16);
static_assert(offsetof(pe32plus_optional_header, ImageBase) == 24);
static_assert(offsetof(pe32plus_optional_header, SectionAlignment) == 32);
static_assert(offsetof(pe32plus_optional_header, SizeOfImage) == 56);
static_assert(offsetof(pe32plus_optional_header, Subsystem) == 68);
static_assert(offsetof(pe32plus_optional_header, SizeOfStackReserve) == 72);
static_assert(offsetof(pe32plus_optional_header, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(pe32plus_optional_header, DataDirectory) == 112);
static_assert(sizeof(pe32plus_optional_header) == 0xA0);

struct __attribute__((packed)) pe_section_header {
    char Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(offsetof(pe_section_header, VirtualSize) == 8);
static_assert(offsetof(pe_section_header, PointerToRawData) == 20);
static_assert(offsetof(pe_section_header, Characteristics) == 36);
static_assert(sizeof(pe_section_header) == 40);

// The one base-relocation block of ".reloc": a single no-op entry.
struct __attribute__((packed)) pe_base_relocation_block {
    uint32_t PageRVA;
    uint32_t BlockSize;
    uint16_t entry;
};
static_assert(sizeof(pe_base_relocation_block) == 10);

constexpr uint16_t PE_MACHINE_X86_64 = 0x8664;
constexpr uint16_t PE_MAGIC_PE32PLUS = 0x020B;
constexpr uint16_t PE_SUBSYSTEM_EFI_APPLICATION = 10;
// executable image, line numbers stripped, debug information stripped
constexpr uint16_t COFF_CHARACTERISTICS = 0x0206;
// code, 16-byte alignment, execute, read
constexpr uint32_t SECTION_CODE = 0x60500020;
// initialised data, 1-byte alignment, discardable, read
constexpr uint32_t SECTION_RELOC = 0x42100040;
// uninitialised data, not paged, read, write
constexpr uint32_t SECTION_BSS = 0xC8000080;

} // namespace mkimage
