// An EFI test application that starts the boot image \ovren.efi of its own
// volume in one of two ways:
// - by default it has the firmware load the image above 4 GiB: it claims
//   every free page below 4 GiB, lets LoadImage place the image (nothing low
//   is left), gives the pages back, hands on its own load options and its
//   own device (so the image's "initrd=" files are found), and calls
//   StartImage;
// - with "handover" as its first option it is a boot loader using the
//   64-bit handover entry: it loads the protected-mode part itself, builds
//   a boot_params record and a command line (the options after "handover")
//   above 4 GiB, and calls handover_offset + 0x200 past the part's start.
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
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xFF;
constexpr uint64_t RECORD_SIZE = 0x4000;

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

// Pages of conventional memory at the start of the first free region above
// 4 GiB that holds them.
uint64_t claim_high(uint64_t pages)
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
        uint64_t start = d->PhysicalStart;
        if (d->Type == EfiConventionalMemory && start >= FOUR_GIB && d->NumberOfPages >= pages &&
            !efi_is_error(call(bs(efi_boot_services_members::AllocatePages), AllocateAddress,
                               EfiLoaderData, pages, reinterpret_cast<uint64_t>(&start))))
            return start;
    }
    fail("no memory above 4 GiB", 0);
}

void copy(uint64_t to, uint64_t from, uint64_t n)
{
    for (uint64_t i = 0; i < n; i++)
        reinterpret_cast<uint8_t *>(to)[i] = reinterpret_cast<const uint8_t *>(from)[i];
}

// The 64-bit handover as a boot loader makes it, with `options` (UTF-16,
// `units` long) as the command line.
[[noreturn]] void hand_over(uint64_t image_handle, uint64_t system_table, uint64_t file,
                            uint64_t file_size, const char16_t *options, uint64_t units)
{
    const uint8_t *f = reinterpret_cast<const uint8_t *>(file);
    uint32_t setup_sects = f[0x1F1] ? f[0x1F1] : 4;
    uint64_t part = (setup_sects + 1) * 512ull;
    uint32_t init_size = *reinterpret_cast<const uint32_t *>(f + 0x260);
    uint32_t handover_offset = *reinterpret_cast<const uint32_t *>(f + 0x264);
    uint64_t header_end = 0x202 + f[0x201];

    // The part below 4 GiB (code32_start is 32 bits), wherever the firmware
    // likes: rarely at pref_address, so the stub moves it.
    uint64_t image = 0xFFFFFFFF;
    check(call(bs(efi_boot_services_members::AllocatePages), AllocateMaxAddress, EfiLoaderData,
               (init_size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, reinterpret_cast<uint64_t>(&image)),
          "AllocatePages for the image");
    copy(image, file + part, file_size - part < init_size ? file_size - part : init_size);

    uint64_t record = claim_high(RECORD_SIZE / EFI_PAGE_SIZE + 1);
    uint64_t cmdline = record + RECORD_SIZE;
    uint8_t *r = reinterpret_cast<uint8_t *>(record);
    for (uint64_t i = 0; i < RECORD_SIZE + EFI_PAGE_SIZE; i++)
        r[i] = 0;
    copy(record + 0x1F1, file + 0x1F1, header_end - 0x1F1);
    uint8_t *line = reinterpret_cast<uint8_t *>(cmdline);
    for (uint64_t i = 0; i < units && i < EFI_PAGE_SIZE - 1; i++)
        line[i] = static_cast<uint8_t>(options[i]);
    r[0x210] = LOADER_TYPE_UNDEFINED;
    *reinterpret_cast<uint32_t *>(r + 0x214) = static_cast<uint32_t>(image);  // code32_start
    *reinterpret_cast<uint32_t *>(r + 0x228) = static_cast<uint32_t>(cmdline);  // cmd_line_ptr
    *reinterpret_cast<uint32_t *>(r + 0x0C8) = static_cast<uint32_t>(cmdline >> 32);

    print_hex("HIGHLOAD handover record=", record);
    print_hex("HIGHLOAD handover image=", image);
    using handover_fn = void (*)(uint64_t, uint64_t, uint64_t);
    reinterpret_cast<handover_fn>(image + 0x200 + handover_offset)(image_handle, system_table, record);
    fail("the handover entry returned", 0);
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

    // "\\high_load.efi handover ...": the rest is the command line.
    const char16_t *options = reinterpret_cast<const char16_t *>(member(own, li::LoadOptions.x64));
    uint64_t units = *reinterpret_cast<uint32_t *>(own + li::LoadOptionsSize.x64) / 2;
    uint64_t word = 0;
    while (word < units && options[word] != u' ')
        word++;
    const char16_t handover[] = u" handover ";
    uint64_t n = 0;
    while (handover[n] && word + n < units && options[word + n] == handover[n])
        n++;
    if (handover[n] == 0) {
        uint64_t skip = word + n;
        while (skip < units && options[units - 1] == 0)
            units--;
        hand_over(image_handle, system_table, buffer, size, options + skip, units - skip);
    }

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
