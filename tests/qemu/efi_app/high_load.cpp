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
//   above 4 GiB, and calls handover_offset + 0x200 past the part's start;
// - with "probe OFFSET" first (OFFSET: where efi_call_gate64 lies in the
//   file, hexadecimal) it lets LoadImage place the image anywhere, calls
//   that gate through gate64_probe.S and prints what it found ("GATE64
//   ..." lines), then starts the image as by default;
// - with "watchdog SECONDS" first (hexadecimal) it lets LoadImage place the
//   image anywhere and arms the firmware's watchdog for SECONDS before it
//   starts the image, as a boot manager arms its five minutes ("HIGHLOAD
//   watchdog=SECONDS").
//
// Freestanding x86-64 code linked at 0 and made into a PE32+ file by
// mkpe.py; every reference is RIP-relative, so it runs wherever the firmware
// puts it without relocation.
#include <stddef.h>
#include <stdint.h>

#include "efi-stub/efi_types.h"
#include "gate64_probe.h"

extern "C" void gate64_probe_run(uint64_t gate, uint64_t *record);
// What gate64_probe_run loads into XMM0-XMM5 before the call.
extern "C" const uint8_t gate64_patterns[96] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
    0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30,
    0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50,
    0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x60};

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

struct memory_map {
    uint64_t map, size, descriptor_size;
};

// The firmware's memory map, in pool memory that stays (freeing it could
// hand back pages a caller is about to claim).
memory_map read_memory_map()
{
    memory_map m = {0, 0x10000, 0};
    uint64_t key = 0;
    uint32_t version = 0;
    check(call(bs(efi_boot_services_members::AllocatePool), EfiLoaderData, m.size,
               reinterpret_cast<uint64_t>(&m.map)),
          "AllocatePool");
    check(call(bs(efi_boot_services_members::GetMemoryMap), reinterpret_cast<uint64_t>(&m.size),
               m.map, reinterpret_cast<uint64_t>(&key),
               reinterpret_cast<uint64_t>(&m.descriptor_size), reinterpret_cast<uint64_t>(&version)),
          "GetMemoryMap");
    return m;
}

void claim_low_memory()
{
    memory_map m = read_memory_map();
    for (uint64_t at = 0; at + m.descriptor_size <= m.size; at += m.descriptor_size) {
        const efi_memory_descriptor *d = reinterpret_cast<const efi_memory_descriptor *>(m.map + at);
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
}

// Pages of conventional memory at the start of the first free region above
// 4 GiB that holds them.
uint64_t claim_high(uint64_t pages)
{
    memory_map m = read_memory_map();
    for (uint64_t at = 0; at + m.descriptor_size <= m.size; at += m.descriptor_size) {
        const efi_memory_descriptor *d = reinterpret_cast<const efi_memory_descriptor *>(m.map + at);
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

// "GATE64 key=value" lines of what the probe of the gate at `gate` found.
void probe_gate(uint64_t gate)
{
    uint64_t record[PROBE_SIZE / 8] = {};
    gate64_probe_run(gate, record);
    const uint8_t *xmm = reinterpret_cast<const uint8_t *>(record) + PROBE_XMM;
    bool xmm_kept = true;
    for (int i = 0; i < 96; i++)
        xmm_kept = xmm_kept && xmm[i] == gate64_patterns[i];
    print_hex("GATE64 status=", record[PROBE_STATUS / 8]);
    print_hex("GATE64 rsp_mod16=", record[PROBE_RSP_MOD16 / 8]);
    print_hex("GATE64 arg1=", record[PROBE_ARGS / 8 + 0]);
    print_hex("GATE64 arg2=", record[PROBE_ARGS / 8 + 1]);
    print_hex("GATE64 arg3=", record[PROBE_ARGS / 8 + 2]);
    print_hex("GATE64 arg4=", record[PROBE_ARGS / 8 + 3]);
    print_hex("GATE64 arg5=", record[PROBE_ARGS / 8 + 4]);
    print_hex("GATE64 arg6=", record[PROBE_ARGS / 8 + 5]);
    print_hex("GATE64 ts_inside=", (record[PROBE_CR0_INSIDE / 8] & CR0_TS) != 0);
    print_hex("GATE64 cr0_kept=", record[PROBE_CR0_BEFORE / 8] == record[PROBE_CR0_AFTER / 8]);
    print_hex("GATE64 xmm_kept=", xmm_kept);
}

uint64_t parse_hex(const char16_t *text, uint64_t units, uint64_t *used)
{
    uint64_t value = 0, i = 0;
    if (units >= 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
        i = 2;
    for (; i < units; i++) {
        char16_t c = text[i];
        uint64_t digit = c >= u'0' && c <= u'9' ? c - u'0'
                         : c >= u'a' && c <= u'f' ? c - u'a' + 10
                         : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                  : 16;
        if (digit == 16)
            break;
        value = value * 16 + digit;
    }
    *used = i;
    return value;
}

// True when the word after the program's name is `word`; `after` is then
// where the next word starts.
bool second_word_is(const char16_t *options, uint64_t units, const char16_t *word,
                    uint64_t *after)
{
    uint64_t at = 0;
    while (at < units && options[at] != u' ')
        at++;
    at++;
    uint64_t n = 0;
    while (word[n] && at + n < units && options[at + n] == word[n])
        n++;
    if (word[n] != 0 || at + n >= units || options[at + n] != u' ')
        return false;
    *after = at + n + 1;
    return true;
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

    const char16_t *options = reinterpret_cast<const char16_t *>(member(own, li::LoadOptions.x64));
    uint64_t units = *reinterpret_cast<uint32_t *>(own + li::LoadOptionsSize.x64) / 2;
    while (units && options[units - 1] == 0)
        units--;
    uint64_t after = 0, gate_offset = 0;
    if (second_word_is(options, units, u"handover", &after))
        hand_over(image_handle, system_table, buffer, size, options + after, units - after);
    bool probe = second_word_is(options, units, u"probe", &after);
    uint64_t watchdog_seconds = 0;
    if (probe) {
        uint64_t used = 0;
        gate_offset = parse_hex(options + after, units - after, &used);
    } else if (second_word_is(options, units, u"watchdog", &after)) {
        uint64_t used = 0;
        watchdog_seconds = parse_hex(options + after, units - after, &used);
        if (watchdog_seconds == 0)
            fail("watchdog needs a number of seconds", 0);
    } else {
        claim_low_memory();
    }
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
    if (probe)
        probe_gate(member(loaded, li::ImageBase.x64) + gate_offset);
    // The image's load options and volume are this application's.
    *reinterpret_cast<uint64_t *>(loaded + li::DeviceHandle.x64) = device;
    *reinterpret_cast<uint32_t *>(loaded + li::LoadOptionsSize.x64) =
        *reinterpret_cast<uint32_t *>(own + li::LoadOptionsSize.x64);
    *reinterpret_cast<uint64_t *>(loaded + li::LoadOptions.x64) = member(own, li::LoadOptions.x64);

    if (watchdog_seconds) {
        // SetWatchdogTimer(Timeout, WatchdogCode, DataSize, WatchdogData):
        // a code above the firmware's reserved 0-0xFFFF, as UEFI asks.
        check(call(bs(efi_boot_services_members::SetWatchdogTimer), watchdog_seconds, 0x10000, 0, 0),
              "SetWatchdogTimer");
        print_hex("HIGHLOAD watchdog=", watchdog_seconds);
    }
    check(call(bs({0, BS_START_IMAGE}), child, 0, 0), "StartImage");
    fail("StartImage returned", 0);
}
