// An EFI test application: has the firmware load the boot image above 4 GiB
// and start it. It claims every free page below 4 GiB, reads \ovren.efi from
// its own volume, lets LoadImage place it (nothing low is left), gives the
// pages back, hands on its own load options and its own device (so the
// image's "initrd=" files are found), and calls StartImage.
//
// Freestanding x86-64 code linked at 0 and made into a PE32+ file by
// mkpe.py; every reference is RIP-relative, so it runs wherever the firmware
// puts it without relocation.
#include <stddef.h>
#include <stdint.h>

#include "efi-stub/efi_types.h"

namespace {

using efi_fn = __attribute__((ms_abi)) uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                     uint64_t, uint64_t);

// EFI_BOOT_SERVICES members this application calls beyond the stub's.
constexpr uint32_t BS_LOAD_IMAGE = 0xC8;
constexpr uint32_t BS_START_IMAGE = 0xD0;
constexpr uint32_t FS_OPEN_VOLUME = 0x08;
constexpr uint64_t FILE_MODE_READ = 1;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint64_t FILE_BUFFER_SIZE = 16 << 20;

uint64_t boot_services, con_out;

uint64_t member(uint64_t base, uint32_t offset) { return *reinterpret_cast<uint64_t *>(base + offset); }

uint64_t call(uint64_t function, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
              uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0)
{
    return reinterpret_cast<efi_fn>(function)(a1, a2, a3, a4, a5, a6);
}

uint64_t bs(efi_member m) { return member(boot_services, m.x64); }

void print(const char *text)
{
    char16_t line[128];
    uint32_t n = 0;
    for (; *text && n < 120; text++) {
        if (*text == '\n')
            line[n++] = u'\r';
        line[n++] = static_cast<char16_t>(*text);
    }
    line[n] = 0;
    call(member(con_out, efi_text_output_members::OutputString.x64), con_out,
         reinterpret_cast<uint64_t>(line));
}

void print_hex(const char *label, uint64_t value)
{
    char text[64];
    uint32_t n = 0;
    while (*label)
        text[n++] = *label++;
    text[n++] = '0';
    text[n++] = 'x';
    for (int shift = 60; shift >= 0; shift -= 4)
        text[n++] = "0123456789abcdef"[(value >> shift) & 0xF];
    text[n++] = '\n';
    text[n] = 0;
    print(text);
}

[[noreturn]] void fail(const char *why, uint64_t status)
{
    print("HIGHLOAD failed: ");
    print(why);
    print_hex(" status=", status);
    for (;;)
        asm volatile("hlt");
}

void check(uint64_t status, const char *why)
{
    if (efi_is_error(status))
        fail(why, status);
}

// The pages claimed below 4 GiB, to give back before StartImage.
struct claim {
    uint64_t start, pages;
};
claim claims[1024];
uint32_t claim_count;

void claim_low_memory()
{
    uint64_t size = 0x10000, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    uint64_t map = 0;
    check(call(bs(efi_boot_services_members::AllocatePool), EfiLoaderData, size,
               reinterpret_cast<uint64_t>(&map)),
          "AllocatePool");
    check(call(bs(efi_boot_services_members::GetMemoryMap), reinterpret_cast<uint64_t>(&size), map,
               reinterpret_cast<uint64_t>(&key), reinterpret_cast<uint64_t>(&descriptor_size),
               reinterpret_cast<uint64_t>(&version)),
          "GetMemoryMap");
    for (uint64_t at = 0; at + descriptor_size <= size; at += descriptor_size) {
        const efi_memory_descriptor *d = reinterpret_cast<const efi_memory_descriptor *>(map + at);
        if (d->Type != EfiConventionalMemory || d->PhysicalStart >= FOUR_GIB)
            continue;
        uint64_t pages = d->NumberOfPages;
        if (d->PhysicalStart + pages * EFI_PAGE_SIZE > FOUR_GIB)
            pages = (FOUR_GIB - d->PhysicalStart) / EFI_PAGE_SIZE;
        uint64_t start = d->PhysicalStart;
        if (claim_count < sizeof(claims) / sizeof(claims[0]) &&
            !efi_is_error(call(bs(efi_boot_services_members::AllocatePages), AllocateAddress,
                               EfiLoaderData, pages, reinterpret_cast<uint64_t>(&start))))
            claims[claim_count++] = {start, pages};
    }
    // The map's own pool stays: freeing it could hand low pages back.
}

void release_low_memory()
{
    for (uint32_t i = 0; i < claim_count; i++)
        call(bs(efi_boot_services_members::FreePages), claims[i].start, claims[i].pages);
}

} // namespace

extern "C" __attribute__((ms_abi)) uint64_t efi_app_entry(uint64_t image_handle,
                                                          uint64_t system_table)
{
    boot_services = member(system_table, efi_system_table_members::BootServices.x64);
    con_out = member(system_table, efi_system_table_members::ConOut.x64);
    namespace li = efi_loaded_image_members;

    uint64_t own = 0;
    efi_guid guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    check(call(bs(efi_boot_services_members::HandleProtocol), image_handle,
               reinterpret_cast<uint64_t>(&guid), reinterpret_cast<uint64_t>(&own)),
          "LoadedImage");
    uint64_t device = member(own, li::DeviceHandle.x64);
    uint64_t file_system = 0, root = 0, file = 0;
    guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    check(call(bs(efi_boot_services_members::HandleProtocol), device,
               reinterpret_cast<uint64_t>(&guid), reinterpret_cast<uint64_t>(&file_system)),
          "SimpleFileSystem");
    check(call(member(file_system, FS_OPEN_VOLUME), file_system, reinterpret_cast<uint64_t>(&root)),
          "OpenVolume");
    const char16_t name[] = u"\\ovren.efi";
    check(call(member(root, efi_file_members::Open.x64), root, reinterpret_cast<uint64_t>(&file),
               reinterpret_cast<uint64_t>(name), FILE_MODE_READ, 0),
          "Open");
    uint64_t buffer = 0, size = FILE_BUFFER_SIZE;
    check(call(bs(efi_boot_services_members::AllocatePool), EfiLoaderData, size,
               reinterpret_cast<uint64_t>(&buffer)),
          "AllocatePool");
    check(call(member(file, efi_file_members::Read.x64), file, reinterpret_cast<uint64_t>(&size),
               buffer),
          "Read");

    claim_low_memory();
    uint64_t child = 0;
    check(call(bs({0, BS_LOAD_IMAGE}), 0, image_handle, 0, buffer, size,
               reinterpret_cast<uint64_t>(&child)),
          "LoadImage");
    release_low_memory();

    uint64_t loaded = 0;
    guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    check(call(bs(efi_boot_services_members::HandleProtocol), child,
               reinterpret_cast<uint64_t>(&guid), reinterpret_cast<uint64_t>(&loaded)),
          "LoadedImage of the image");
    print_hex("HIGHLOAD image_base=", member(loaded, li::ImageBase.x64));
    // The image's load options and volume are this application's.
    *reinterpret_cast<uint64_t *>(loaded + li::DeviceHandle.x64) = device;
    *reinterpret_cast<uint32_t *>(loaded + li::LoadOptionsSize.x64) =
        *reinterpret_cast<uint32_t *>(own + li::LoadOptionsSize.x64);
    *reinterpret_cast<uint64_t *>(loaded + li::LoadOptions.x64) = member(own, li::LoadOptions.x64);

    check(call(bs({0, BS_START_IMAGE}), child, 0, 0), "StartImage");
    fail("StartImage returned", 0);
}
