// A fake UEFI firmware of our own for the EFI stub's host tests, in either
// layout (IA-32 or x64): a system table, boot services, a text console and
// whatever protocols a test installs, all in memory at fixed low addresses
// so that 32-bit layouts can hold them in 4-byte slots.
//
// The firmware's functions are reached through the host stand-ins of the
// call gates (efi_call_gate64 and efi_call_gate32 below). A 64-bit entry is
// the address of a host function taking five 64-bit words; a 32-bit entry is
// the (low) address of a host function taking five 32-bit words and
// returning a 32-bit status, so the 32-bit gate really drops the upper
// halves of its arguments as the machine's gate does. This needs a test
// binary linked without PIE and run on a low stack (efi_test_main.cpp).
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "efi-stub/efi_services.h"

namespace fake {

// The fake firmware's memory: pool, tables, interfaces and whatever the
// memory map offers the stub to write to.
constexpr uint64_t efi_arena_base = 0xC0000000;
constexpr uint64_t efi_arena_size = 0x10000000;
// The first part of the arena serves AllocatePool and the fake's own
// structures; memory-map regions that the stub writes to should lie in the
// rest.
constexpr uint64_t efi_pool_size = 0x01000000;
constexpr uint64_t efi_free_base = efi_arena_base + efi_pool_size;

// A firmware function: five argument words, a 64-bit status.
using efi_function = efi_status (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// One call as the firmware received it (32-bit words zero-extended).
struct efi_call_record {
    std::string service;
    uint64_t args[5];
};

// A protocol interface installed on a handle.
struct efi_protocol {
    uint64_t handle;
    efi_guid guid;
    uint64_t interface;
};

// A graphics adapter with the Graphics Output Protocol, in its current mode.
struct efi_gop_adapter {
    uint32_t width = 800, height = 600;
    uint32_t pixel_format = 1;
    uint32_t masks[4] = {0, 0, 0, 0}; // red, green, blue, reserved
    uint32_t pixels_per_scan_line = 800;
    uint64_t frame_buffer = 0x80000000;
    uint32_t mode_number = 0;
    bool query_fails = false;
    bool console_out = false;
};

// A UGA Draw handle.
struct efi_uga_adapter {
    uint32_t width = 0, height = 0;
    bool get_mode_fails = false;
    bool pci = false;
};

// A PCI device with the PCI I/O protocol.
struct efi_pci_device {
    uint16_t vendor = 0x8086, devid = 0x1234;
    uint32_t segment = 0, bus = 0, device = 0, function = 0;
    std::vector<uint8_t> rom;
    bool attributes_fail = false, vendor_fail = false, devid_fail = false, location_fail = false;
};

// A file on the fake volume.
struct efi_fake_file {
    std::vector<uint8_t> data;
    bool open_fails = false;
    efi_status info_size_status = EFI_BUFFER_TOO_SMALL; // answer to the size query
    efi_status info_status = EFI_SUCCESS;               // answer with the buffer
    uint32_t info_grows = 0;   // times GetInfo with a buffer still asks for more
    efi_status read_status = EFI_SUCCESS;
    uint32_t good_reads = ~0u;  // reads before read_status / a 0-byte read is reported
    bool read_reports_zero = false;
    bool read_reports_more = false;
};

// An open EFI_FILE_PROTOCOL interface (the root directory or a file).
struct efi_open_file {
    std::u16string name; // empty: the root directory
    uint64_t position = 0;
    uint32_t reads = 0;
    bool closed = false;
};

struct efi_firmware {
    bool is_64bit = true;
    uint64_t system_table = 0;
    uint64_t boot_services = 0;
    uint64_t con_out = 0;
    uint64_t image_handle = 0;

    // The memory map GetMemoryMap reports and AllocatePages carves from.
    std::vector<efi_memory_descriptor> map;
    uint32_t descriptor_size = 48;
    uint32_t descriptor_version = 1;
    uint64_t map_key = 1;
    // Extra bytes GetMemoryMap asks for beyond the map, once it was too small.
    uint64_t map_size_slack = 0;

    std::vector<efi_protocol> protocols;

    // Protocol interfaces by their address.
    std::map<uint64_t, efi_gop_adapter> gops;
    std::map<uint64_t, efi_uga_adapter> ugas;
    std::map<uint64_t, efi_pci_device> pcis;
    std::map<uint64_t, efi_open_file> open_files;
    // The volume: files by the path the stub opens (UTF-16, '\' separators).
    std::map<std::u16string, efi_fake_file> files;
    bool open_volume_fails = false;
    // Addresses AllocatePages was given (in: the address wanted, or the
    // maximum), in order.
    std::vector<uint64_t> page_requests;
    // Paths Open was given, in order.
    std::vector<std::u16string> open_requests;
    // Byte counts that Read was asked for, in order.
    std::vector<uint64_t> read_requests;

    // Scripted answers: the next calls of a service return these statuses
    // instead of doing their work (EFI_SUCCESS in the list: do the work).
    std::map<std::string, std::deque<efi_status>> script;

    // Text the console received, as UTF-16 code units.
    std::u16string console;
    std::vector<efi_call_record> calls;
    bool boot_services_exited = false;
    // The watchdog's timeout in seconds: a boot manager's five minutes until
    // SetWatchdogTimer changes it (0: off).
    uint64_t watchdog_seconds = 300;
    // Calls made after a successful ExitBootServices.
    int calls_after_exit = 0;
    // Called at each AllocatePool (tests use it to grow the map).
    void (*on_allocate_pool)(uint64_t size) = nullptr;
    // What efi_decompressor_loaded_bytes reports (the machine's linker
    // script knows it).
    uint64_t decompressor_loaded_bytes = 0x8000;
    uint64_t pool_next = 0;
    // Live pool allocations and their sizes, and the pages given out.
    std::map<uint64_t, uint64_t> pool;
};

// The one fake firmware. efi_reset builds it afresh in the given layout,
// with an empty memory map, and makes the matching service table
// (efi_services_64 or efi_services_32) the table in use, with ImageHandle
// and SystemTable set and the table filled.
efi_firmware &efi();
void efi_reset(bool is_64bit);

// The entry to store in a firmware structure for `function`, in the
// layout of the firmware.
template <efi_function F> uint64_t efi_entry();

// Memory in the arena for the fake's own structures and for tests (zeroed,
// 16-byte aligned; never reused within a test).
uint64_t efi_alloc(uint64_t size);
// Writes a pointer or UINTN member of the structure at base in the layout.
void efi_put_member(uint64_t base, efi_member member, uint64_t value);
// A UTF-16 string in the arena.
uint64_t efi_put_utf16(const std::u16string &text);

// The console's text as UTF-8 (each code unit below 0x80 taken as it is).
std::string efi_console_text();
// Installs a protocol on a handle (0: a new handle) and returns the handle.
uint64_t efi_install(uint64_t handle, const efi_guid &guid, uint64_t interface);
// Next scripted status of `service`, or EFI_SUCCESS (do the work) when none.
efi_status efi_scripted(const std::string &service);
// Records a call as received.
void efi_record(const std::string &service, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                uint64_t a5);
// The calls of one service, in order.
std::vector<efi_call_record> efi_calls(const std::string &service);

// Installs protocol instances on new handles and returns the handle.
uint64_t efi_add_gop(const efi_gop_adapter &adapter);
uint64_t efi_add_uga(const efi_uga_adapter &adapter);
uint64_t efi_add_pci(const efi_pci_device &device);
// A device with a simple file system over efi().files, or without one.
uint64_t efi_add_volume();
// An EFI_LOADED_IMAGE_PROTOCOL interface on the image handle.
uint64_t efi_add_loaded_image(uint64_t device_handle, uint64_t load_options,
                              uint32_t load_options_size);
// Files still open (not closed), the root directory included.
int efi_open_file_count();

// Adds a memory-map region.
void efi_add_region(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0xF);

// Writes a UINTN or pointer the firmware hands back: 4 or 8 bytes.
void efi_write_uintn(uint64_t address, uint64_t value);
uint64_t efi_read_uintn(uint64_t address);

// 64-bit status as 32-bit firmware returns it (the inverse of the gate's
// widening).
constexpr uint32_t efi_narrow_status(efi_status status)
{
    return static_cast<uint32_t>(((status >> 32) & 0xF0000000u) | (status & 0x0FFFFFFFu));
}

template <efi_function F>
uint32_t efi_ia32_entry(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5)
{
    return efi_narrow_status(F(a1, a2, a3, a4, a5));
}

template <efi_function F> uint64_t efi_entry()
{
    if (efi().is_64bit)
        return reinterpret_cast<uint64_t>(F);
    return reinterpret_cast<uint64_t>(&efi_ia32_entry<F>);
}

} // namespace fake
