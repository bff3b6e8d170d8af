// UEFI's own types, as the UEFI specification publishes them: status codes,
// GUIDs, the memory descriptor and the members of the firmware structures the
// stub reads, each with its IA-32 and x64 offset. Written for this project;
// no firmware project's header is used.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Status codes, 64-bit (x64) form: errors have bit 63 set. 32-bit firmware
// returns them with bit 31 as the error bit; efi_widen_status32 converts.
using efi_status = uint64_t;

constexpr efi_status efi_error_bit = 1ull << 63;
constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error_bit | 4;
constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
constexpr efi_status EFI_DEVICE_ERROR = efi_error_bit | 7;
constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;
constexpr efi_status EFI_ACCESS_DENIED = efi_error_bit | 15;
constexpr efi_status EFI_ABORTED = efi_error_bit | 21;

constexpr bool efi_is_error(efi_status status) { return (status & efi_error_bit) != 0; }

// The 32-bit status s of IA-32 firmware as a 64-bit status: its top four
// bits (bit 31 is the error bit) move to bits 60-63, the low 28 stay.
constexpr efi_status efi_widen_status32(uint32_t status)
{
    return (static_cast<uint64_t>(status & 0xF0000000u) << 32) | (status & 0x0FFFFFFFu);
}

struct __attribute__((packed)) efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
constexpr efi_guid EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982C298B, 0xF4FA, 0x41CB, {0xB8, 0x38, 0x77, 0xAA, 0x68, 0x8F, 0xB8, 0x39}};
constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"

// EFI_MEMORY_TYPE
enum : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
};

// EFI_ALLOCATE_TYPE
enum : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// LocateHandle's search type
constexpr uint32_t ByProtocol = 2;

constexpr uint64_t EFI_PAGE_SIZE = 4096;

// EFI_MEMORY_DESCRIPTOR: the same in both layouts (its addresses are always
// 64 bits). Firmware may space descriptors wider than this record: the
// stride is the DescriptorSize that GetMemoryMap reports.
struct __attribute__((packed)) efi_memory_descriptor {
    uint32_t Type;
    uint32_t pad;
    uint64_t PhysicalStart;
    uint64_t VirtualStart;
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
static_assert(offsetof(efi_memory_descriptor, Type) == 0);
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(efi_memory_descriptor, VirtualStart) == 16);
static_assert(offsetof(efi_memory_descriptor, NumberOfPages) == 24);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32);
static_assert(sizeof(efi_memory_descriptor) == 40);

// A member of a firmware structure that holds a pointer or a UINTN: its
// offset in the IA-32 layout (a 4-byte word) and in the x64 layout (an
// 8-byte word).
struct efi_member {
    uint32_t ia32;
    uint32_t x64;
};

// EFI_SYSTEM_TABLE (a 24-byte table header, then one member after another).
namespace efi_system_table_members {
constexpr efi_member ConOut = {0x2C, 0x40};
constexpr efi_member BootServices = {0x3C, 0x60};
} // namespace efi_system_table_members

// EFI_BOOT_SERVICES.
namespace efi_boot_services_members {
constexpr efi_member AllocatePages = {0x20, 0x28};
constexpr efi_member FreePages = {0x24, 0x30};
constexpr efi_member GetMemoryMap = {0x28, 0x38};
constexpr efi_member AllocatePool = {0x2C, 0x40};
constexpr efi_member FreePool = {0x30, 0x48};
constexpr efi_member HandleProtocol = {0x58, 0x98};
constexpr efi_member LocateHandle = {0x64, 0xB0};
constexpr efi_member ExitBootServices = {0x80, 0xE8};
constexpr efi_member SetWatchdogTimer = {0x8C, 0x100};
} // namespace efi_boot_services_members

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.
namespace efi_text_output_members {
constexpr efi_member OutputString = {0x04, 0x08};
} // namespace efi_text_output_members

// EFI_LOADED_IMAGE_PROTOCOL.
namespace efi_loaded_image_members {
constexpr efi_member DeviceHandle = {0x0C, 0x18};
constexpr efi_member LoadOptionsSize = {0x18, 0x30}; // UINT32 in both
constexpr efi_member LoadOptions = {0x1C, 0x38};
constexpr efi_member ImageBase = {0x20, 0x40};
} // namespace efi_loaded_image_members

// EFI_FILE_PROTOCOL.
namespace efi_file_members {
constexpr efi_member Open = {0x08, 0x08};
constexpr efi_member Close = {0x0C, 0x10};
constexpr efi_member Read = {0x14, 0x20};
constexpr efi_member GetInfo = {0x24, 0x40};
} // namespace efi_file_members
