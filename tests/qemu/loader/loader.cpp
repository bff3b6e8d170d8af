// The QEMU test loader: started by QEMU's multiboot support with the image
// (or a bare kernel ELF) as its module, it does what a boot loader entering
// the image directly does, with the knobs the boot tests need.
//
// Options (the multiboot command line, after the loader's own path), then
// "--" and the kernel command line:
//   road=32|64|kernel  32-bit start, 64-bit start, or the kernel ELF itself
//   road=efi32         the 32-bit EFI handover entry, called on the loader's own
//                      32-bit UEFI firmware (efi32_firmware.cpp)
//   exitfail           efi32 road: every ExitBootServices finds the map key stale
//   paging=off|nopae|pae  efi32 and gate32 roads: how the firmware runs (paging
//                      off, the default; or on, without or with PAE)
//   pref=ADDR          write ADDR into pref_address (as no loader should, for
//                      the stub's placement)
//   road=gate32        no boot: drive the image's efi_call_gate32 from long mode
//                      (gate_probe.cpp), with gate=OFFSET, fwgdt=OFFSET and
//                      fwpaging=OFFSET the places of efi_call_gate32,
//                      efi_firmware_gdt and efi_firmware_paging in the image
//   load=ADDR          R, the protected-mode part's address (default 0x100000,
//                      pref_address on the efi32 road);
//                      on the kernel road K (default 0x1000000)
//   virt=ADDR          kernel road: enter at this virtual address, mapped to K
//   record=ADDR        where boot_params goes (may be above 4 GiB off the 32-bit road)
//   cmdline=ADDR       where the command line goes (likewise)
//   cmdline_ptr=ADDR   kernel road: put ADDR in the record as the command line's
//                      address but copy nothing there (a bad address)
//   sentinel=N         store N in `sentinel` and garbage in the ranges it marks
//   keepseg            set loadflags bit 6 and enter with another data selector
//   cursor=X,Y         screen_info cursor of an 80x25 text screen (default 0,0)
//   noscreen           no screen in screen_info
//   cmdfill=N          pad the kernel command line with x's to N characters
//   ramdisk=ADDR,SIZE  image roads: a ramdisk of SIZE bytes, each RAMDISK_FILL, at
//                      ADDR (may be above 4 GiB on the 64-bit road), or with
//                      ADDR "end" right after the area the header asks for
//                      (load + init_size); SIZE 0 names one without bytes
//   reserve=ADDR,SIZE  image roads: add a reserved e820 entry, listed over the RAM
//   road=16 and its options: see road_16.h
#include <stddef.h>
#include <stdint.h>

#include <asm/bootparam.h>
#include <asm/kernel_base.h>

#include "efi32_firmware.h"
#include "gate_probe.h"
#include "layout.h"
#include "loader_support.h"
#include "road_16.h"
#include "test/loader_mailbox.h"

extern "C" {
[[noreturn]] void enter_32(uint32_t entry, uint32_t record, uint32_t data_selector);
[[noreturn]] void enter_64(const void *handoff);
[[noreturn]] void loader_main(uint32_t magic, uint32_t info);
}

extern "C" void *memcpy(void *dest, const void *src, size_t count)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    if (d < s) {
        for (size_t i = 0; i < count; i++)
            d[i] = s[i];
    } else {
        for (size_t i = count; i > 0; i--)
            d[i - 1] = s[i - 1];
    }
    return dest;
}

extern "C" void *memset(void *dest, int value, size_t count)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    for (size_t i = 0; i < count; i++)
        d[i] = static_cast<uint8_t>(value);
    return dest;
}

// --- COM1 ---------------------------------------------------------------

void outb(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

uint8_t inb(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

namespace {

void serial_init()
{
    outb(0x00, 0x3F9);
    outb(0x80, 0x3FB);
    outb(0x01, 0x3F8);
    outb(0x00, 0x3F9);
    outb(0x03, 0x3FB);
    outb(0x00, 0x3FA);
    outb(0x03, 0x3FC);
}

} // namespace

void put_byte(uint8_t byte)
{
    for (uint32_t i = 0; i < 100000 && !(inb(0x3FD) & 0x20); i++) {
    }
    outb(byte, 0x3F8);
}

void putc(char c)
{
    if (c == '\n')
        put_byte('\r');
    put_byte(static_cast<uint8_t>(c));
}

void puts(const char *s)
{
    while (*s)
        putc(*s++);
}

void puthex(uint64_t value)
{
    puts("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned digit = static_cast<unsigned>(value >> shift) & 0xF;
        if (digit || started || shift == 0) {
            putc("0123456789abcdef"[digit]);
            started = true;
        }
    }
}

[[noreturn]] void fail(const char *message)
{
    puts("LOADER error: ");
    puts(message);
    puts("\n");
    for (;;)
        asm volatile("cli; hlt");
}

namespace {

constexpr uint32_t MULTIBOOT_LOADER_MAGIC = 0x2BADB002;
constexpr uint8_t LOADER_TYPE_UNDEFINED = 0xFF;
constexpr uint8_t RAMDISK_FILL = 0xA5;   // each byte of a ramdisk= ramdisk

// Multiboot information, the fields used here.
struct __attribute__((packed)) multiboot_info {
    uint32_t flags;
    uint32_t mem_lower;
    uint32_t mem_upper;
    uint32_t boot_device;
    uint32_t cmdline;
    uint32_t mods_count;
    uint32_t mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length;
    uint32_t mmap_addr;
};
static_assert(offsetof(multiboot_info, cmdline) == 16);
static_assert(offsetof(multiboot_info, mods_count) == 20);
static_assert(offsetof(multiboot_info, mmap_length) == 44);
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct __attribute__((packed)) multiboot_module {
    uint32_t mod_start;
    uint32_t mod_end;
    uint32_t string;
    uint32_t reserved;
};
static_assert(sizeof(multiboot_module) == 16);

struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size;     // of the rest of the entry
    uint64_t base;
    uint64_t length;
    uint32_t type;
};
static_assert(sizeof(multiboot_mmap_entry) == 24);

// Read by enter_64.S; keep the offsets there in step.
struct __attribute__((packed)) copy_step {
    uint64_t dest;
    uint32_t src;
    uint32_t length;
    uint32_t fill_length;
    uint32_t fill;
};
static_assert(sizeof(copy_step) == 24);

struct __attribute__((packed)) handoff {
    uint64_t entry;
    uint64_t record;
    uint32_t count;
    uint32_t pad;
    copy_step copy[16];
};
static_assert(offsetof(handoff, count) == 16);
static_assert(offsetof(handoff, copy) == 24);

enum class boot_road { entry32, entry64, kernel, efi32, gate32 };

struct options {
    boot_road road = boot_road::entry32;
    uint64_t load = 0;
    uint64_t virt = 0;
    uint64_t record = LOADER_DEFAULT_RECORD;
    uint64_t cmdline = LOADER_DEFAULT_CMDLINE;
    uint64_t cmdline_ptr = 0;
    uint32_t sentinel = 0;
    bool keepseg = false;
    bool screen = true;
    uint32_t cursor_x = 0, cursor_y = 0;
    uint32_t cmdfill = 0;
    bool set_alignment = false;   // write `alignment` into kernel_alignment
    uint32_t alignment = 0;
    bool exit_fails = false;
    efi32_paging paging = efi32_paging::off;
    bool set_pref = false;        // write `pref` into pref_address
    uint64_t pref = 0;
    uint32_t gate = 0;
    uint32_t firmware_gdt = 0;
    uint32_t firmware_paging = 0;
    bool ramdisk = false;
    bool ramdisk_at_end = false;
    uint64_t ramdisk_image = 0;
    uint64_t ramdisk_size = 0;
    bool reserve = false;
    uint64_t reserve_start = 0;
    uint64_t reserve_size = 0;
    uint32_t memory_top = 0;      // from the multiboot information
    uint32_t module_end = 0;
    road_16_options road_16;
};

uint8_t record_buffer[4096] __attribute__((aligned(16)));
char command_line[4096];
handoff hand;

} // namespace

// --- options ------------------------------------------------------------

bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

uint64_t parse_number(const char *&s)
{
    uint64_t value = 0;
    uint32_t base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    for (;;) {
        char c = *s;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return value;
        value = value * base + digit;
        s++;
    }
}

uint32_t string_length(const char *s)
{
    uint32_t n = 0;
    while (s[n])
        n++;
    return n;
}

namespace {

// Fills `opt` and copies the kernel command line (after "--").
void parse_options(const char *s, options &opt)
{
    while (*s && !is_space(*s))   // QEMU puts the loader's own path first
        s++;
    for (;;) {
        while (is_space(*s))
            s++;
        if (!*s)
            break;
        if (starts_with(s, "--") && (is_space(s[2]) || !s[2])) {
            s += 2;
            while (is_space(*s))
                s++;
            size_t n = 0;
            while (s[n] && n < sizeof(command_line) - 1) {
                command_line[n] = s[n];
                n++;
            }
            command_line[n] = 0;
            break;
        }
        if (starts_with(s, "road=32")) {
            opt.road = boot_road::entry32;
            s += 7;
        } else if (starts_with(s, "road=64")) {
            opt.road = boot_road::entry64;
            s += 7;
        } else if (starts_with(s, "road=efi32")) {
            opt.road = boot_road::efi32;
            s += 10;
        } else if (starts_with(s, "road=gate32")) {
            opt.road = boot_road::gate32;
            s += 11;
        } else if (starts_with(s, "exitfail")) {
            opt.exit_fails = true;
            s += 8;
        } else if (starts_with(s, "gate=")) {
            s += 5;
            opt.gate = static_cast<uint32_t>(parse_number(s));
        } else if (starts_with(s, "fwgdt=")) {
            s += 6;
            opt.firmware_gdt = static_cast<uint32_t>(parse_number(s));
        } else if (starts_with(s, "fwpaging=")) {
            s += 9;
            opt.firmware_paging = static_cast<uint32_t>(parse_number(s));
        } else if (starts_with(s, "paging=off")) {
            opt.paging = efi32_paging::off;
            s += 10;
        } else if (starts_with(s, "paging=nopae")) {
            opt.paging = efi32_paging::nopae;
            s += 12;
        } else if (starts_with(s, "paging=pae")) {
            opt.paging = efi32_paging::pae;
            s += 10;
        } else if (starts_with(s, "pref=")) {
            s += 5;
            opt.set_pref = true;
            opt.pref = parse_number(s);
        } else if (starts_with(s, "road=kernel")) {
            opt.road = boot_road::kernel;
            s += 11;
        } else if (starts_with(s, "load=")) {
            s += 5;
            opt.load = parse_number(s);
        } else if (starts_with(s, "virt=")) {
            s += 5;
            opt.virt = parse_number(s);
        } else if (starts_with(s, "record=")) {
            s += 7;
            opt.record = parse_number(s);
        } else if (starts_with(s, "cmdline_ptr=")) {
            s += 12;
            opt.cmdline_ptr = parse_number(s);
        } else if (starts_with(s, "cmdline=")) {
            s += 8;
            opt.cmdline = parse_number(s);
        } else if (starts_with(s, "sentinel=")) {
            s += 9;
            opt.sentinel = static_cast<uint32_t>(parse_number(s));
        } else if (starts_with(s, "keepseg")) {
            opt.keepseg = true;
            s += 7;
        } else if (starts_with(s, "noscreen")) {
            opt.screen = false;
            s += 8;
        } else if (starts_with(s, "cursor=")) {
            s += 7;
            opt.cursor_x = static_cast<uint32_t>(parse_number(s));
            if (*s == ',')
                s++;
            opt.cursor_y = static_cast<uint32_t>(parse_number(s));
        } else if (starts_with(s, "align=")) {
            s += 6;
            opt.set_alignment = true;
            opt.alignment = static_cast<uint32_t>(parse_number(s));
        } else if (starts_with(s, "ramdisk=")) {
            s += 8;
            opt.ramdisk = true;
            if (starts_with(s, "end")) {
                opt.ramdisk_at_end = true;
                s += 3;
            } else {
                opt.ramdisk_image = parse_number(s);
            }
            if (*s++ != ',')
                fail("ramdisk=ADDR,SIZE");
            opt.ramdisk_size = parse_number(s);
        } else if (starts_with(s, "reserve=")) {
            s += 8;
            opt.reserve = true;
            opt.reserve_start = parse_number(s);
            if (*s++ != ',')
                fail("reserve=ADDR,SIZE");
            opt.reserve_size = parse_number(s);
        } else if (starts_with(s, "cmdfill=")) {
            s += 8;
            opt.cmdfill = static_cast<uint32_t>(parse_number(s));
        } else if (!parse_road_16_option(s, opt.road_16)) {
            fail("unknown option");
        }
        if (*s && !is_space(*s))
            fail("bad option value");
    }
}

void fill_command_line(uint32_t length)
{
    size_t n = 0;
    while (command_line[n])
        n++;
    if (length >= sizeof(command_line) || n > length)
        fail("cmdfill out of range");
    if (n < length)
        command_line[n++] = ' ';
    while (n < length)
        command_line[n++] = 'x';
    command_line[n] = 0;
}

// --- boot_params --------------------------------------------------------

void fill_memory_map(boot_params &bp, const multiboot_info &mbi)
{
    if (mbi.flags & 1)
        bp.alt_mem_k = mbi.mem_upper;
    if (!(mbi.flags & (1u << 6)))
        return;
    uint32_t p = mbi.mmap_addr;
    uint32_t end = mbi.mmap_addr + mbi.mmap_length;
    unsigned n = 0;
    while (p < end && n < E820_MAX_ENTRIES) {
        const multiboot_mmap_entry *m = reinterpret_cast<const multiboot_mmap_entry *>(p);
        bp.e820_map[n].addr = m->base;
        bp.e820_map[n].size = m->length;
        bp.e820_map[n].type = m->type;
        n++;
        p += m->size + 4;
    }
    bp.e820_entries = static_cast<uint8_t>(n);
}

// The fields every road gets; on the image roads the header comes first.
void fill_loader_fields(boot_params &bp, const options &opt)
{
    bp.hdr.type_of_loader = LOADER_TYPE_UNDEFINED;
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(opt.cmdline);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(opt.cmdline >> 32);
    if (opt.screen) {
        bp.screen_info.orig_x = static_cast<uint8_t>(opt.cursor_x);
        bp.screen_info.orig_y = static_cast<uint8_t>(opt.cursor_y);
        bp.screen_info.orig_video_mode = 3;
        bp.screen_info.orig_video_cols = 80;
        bp.screen_info.orig_video_lines = 25;
        bp.screen_info.orig_video_isVGA = 1;
        bp.screen_info.orig_video_points = 16;
    }
    // Markers in fields that the sentinel repair must leave alone.
    bp.ist_info.eax = 0x15700001;
    bp.efi_info.efi_systab = 0xEF15CAB1;
    bp.scratch = 0x5C5C5C5C;
    if (opt.keepseg)
        bp.hdr.loadflags |= KEEP_SEGMENTS;
    if (opt.sentinel) {
        // What a loader that copied the image's first sector would leave.
        uint8_t *bytes = reinterpret_cast<uint8_t *>(&bp);
        for (const boot_params_range &r : unreliable_boot_params_ranges)
            memset(bytes + r.start, 0x5A, r.length);
        bp.sentinel = static_cast<uint8_t>(opt.sentinel);
    }
}

// --- roads --------------------------------------------------------------

void build_identity_tables(const options &opt)
{
    uint64_t *pml4 = reinterpret_cast<uint64_t *>(LOADER_PML4);
    uint64_t *pdpt = reinterpret_cast<uint64_t *>(LOADER_PDPT);
    uint64_t *pd = reinterpret_cast<uint64_t *>(LOADER_PD);
    memset(pml4, 0, 0x1000);
    memset(pdpt, 0, 0x1000);
    pml4[0] = LOADER_PDPT | 0x3;
    for (uint32_t g = 0; g < LOADER_IDENTITY_GIB; g++) {
        pdpt[g] = (LOADER_PD + g * 0x1000) | 0x3;
        for (uint32_t i = 0; i < 512; i++)
            pd[g * 512 + i] = ((uint64_t(g) << 30) + (uint64_t(i) << 21)) | 0x83;
    }
    if (opt.virt && opt.virt != opt.load) {
        // 32 MiB at opt.virt onto K; the virtual address must lie outside
        // the identity map's level-4 slot.
        if ((opt.virt >> 39) == 0 || (opt.virt & 0x1FFFFF))
            fail("virt must be 2 MiB aligned and at or above 512 GiB");
        uint64_t *vpdpt = reinterpret_cast<uint64_t *>(LOADER_VIRT_PDPT);
        uint64_t *vpd = reinterpret_cast<uint64_t *>(LOADER_VIRT_PD);
        memset(vpdpt, 0, 0x1000);
        memset(vpd, 0, 0x1000);
        pml4[(opt.virt >> 39) & 511] = LOADER_VIRT_PDPT | 0x3;
        vpdpt[(opt.virt >> 30) & 511] = LOADER_VIRT_PD | 0x3;
        uint32_t first = static_cast<uint32_t>(opt.virt >> 21) & 511;
        for (uint32_t i = 0; i < 16 && first + i < 512; i++)
            vpd[first + i] = (opt.load + (uint64_t(i) << 21)) | 0x83;
    }
}

void add_copy(uint64_t dest, const void *src, uint32_t length, uint32_t fill_length = 0,
              uint8_t fill = 0)
{
    if (hand.count == sizeof(hand.copy) / sizeof(hand.copy[0]))
        fail("too many copies");
    copy_step &c = hand.copy[hand.count++];
    c.dest = dest;
    c.src = reinterpret_cast<uint32_t>(src);
    c.length = length;
    c.fill_length = fill_length;
    c.fill = fill;
}

// The 32-bit EFI handover road: the protected-mode part at R, the record
// and the command line, then the call a loader on 32-bit UEFI firmware
// makes: efi_handover_entry_32(image handle, system table, record) at
// R + handover_offset. The memory map reaches the kernel only through the
// stub, so the record carries none.
[[noreturn]] void boot_efi32(const options &opt, boot_params &bp, const uint8_t *part,
                             uint32_t part_size, uint32_t load)
{
    if (opt.record >> 32 || opt.cmdline >> 32)
        fail("the efi32 road needs everything below 4 GiB");
    bp.e820_entries = 0;
    memset(bp.e820_map, 0, sizeof(bp.e820_map));
    memcpy(reinterpret_cast<void *>(load), part, part_size);
    memcpy(reinterpret_cast<void *>(static_cast<uint32_t>(opt.cmdline)), command_line,
           string_length(command_line) + 1);
    memcpy(reinterpret_cast<void *>(static_cast<uint32_t>(opt.record)), &bp, sizeof(bp));

    efi32_platform platform = {opt.memory_top, load, bp.hdr.init_size, opt.module_end,
                               opt.exit_fails};
    uint32_t system_table = efi32_firmware_start(platform);
    efi32_paging_on(opt.paging);
    using handover_entry = void (*)(uint32_t handle, uint32_t system_table, uint32_t record);
    handover_entry entry = reinterpret_cast<handover_entry>(load + bp.hdr.handover_offset);
    uint32_t tsc_low, tsc_high;
    asm volatile("rdtsc" : "=a"(tsc_low), "=d"(tsc_high));
    reinterpret_cast<loader_mailbox *>(LOADER_MAILBOX)->tsc_at_jump =
        (uint64_t(tsc_high) << 32) | tsc_low;
    entry(efi32_image_handle(), system_table, static_cast<uint32_t>(opt.record));
    fail("the handover entry returned");
}

// The image roads: a record as the boot protocol asks, the protected-mode
// part at R, entry at R (32-bit) or R + 0x200 (64-bit).
[[noreturn]] void boot_image(const options &opt, const uint8_t *image, uint32_t size)
{
    if (size < 0x400 || *reinterpret_cast<const uint32_t *>(image + 0x202) != SETUP_HEADER_MAGIC)
        fail("module is not a boot image");
    boot_params &bp = *reinterpret_cast<boot_params *>(record_buffer);
    uint32_t header_end = 0x202 + image[0x201];
    memcpy(record_buffer + SETUP_HEADER_OFFSET, image + SETUP_HEADER_OFFSET,
           header_end - SETUP_HEADER_OFFSET);
    uint32_t setup_sects = image[0x1F1] ? image[0x1F1] : 4;
    uint32_t pm_offset = (setup_sects + 1) * 512;
    uint64_t load = opt.load ? opt.load : 0x100000;
    if (!opt.load && opt.road == boot_road::efi32)
        load = bp.hdr.pref_address;
    fill_loader_fields(bp, opt);
    bp.hdr.code32_start = static_cast<uint32_t>(load);
    // A loader may write any alignment it likes over the image's own.
    if (opt.set_alignment)
        bp.hdr.kernel_alignment = opt.alignment;
    if (opt.set_pref)
        bp.hdr.pref_address = opt.pref;
    uint64_t ramdisk = opt.ramdisk_at_end ? load + bp.hdr.init_size : opt.ramdisk_image;
    if (opt.ramdisk) {
        bp.hdr.ramdisk_image = static_cast<uint32_t>(ramdisk);
        bp.ext_ramdisk_image = static_cast<uint32_t>(ramdisk >> 32);
        bp.hdr.ramdisk_size = static_cast<uint32_t>(opt.ramdisk_size);
        bp.ext_ramdisk_size = static_cast<uint32_t>(opt.ramdisk_size >> 32);
        if (opt.ramdisk_size >> 32)
            fail("ramdisk= of 4 GiB or more");
    }
    if (opt.reserve) {
        if (bp.e820_entries == E820_MAX_ENTRIES)
            fail("reserve= on a full e820 table");
        bp.e820_map[bp.e820_entries++] = {opt.reserve_start, opt.reserve_size, E820_RESERVED};
    }

    puts("LOADER road=");
    puts(opt.road == boot_road::entry32  ? "32"
         : opt.road == boot_road::efi32  ? "efi32"
         : opt.road == boot_road::gate32 ? "gate32"
                                         : "64");
    puts(" load=");
    puthex(load);
    puts(" record=");
    puthex(opt.record);
    puts(" cmdline=");
    puthex(opt.cmdline);
    puts("\n");

    uint32_t line_length = string_length(command_line) + 1;
    if (opt.road == boot_road::entry32) {
        if (load >> 32 || opt.record >> 32 || opt.cmdline >> 32)
            fail("the 32-bit road needs everything below 4 GiB");
        uint8_t *dest = reinterpret_cast<uint8_t *>(static_cast<uint32_t>(load));
        memcpy(dest, image + pm_offset, size - pm_offset);
        memcpy(reinterpret_cast<void *>(static_cast<uint32_t>(opt.cmdline)), command_line,
               line_length);
        memcpy(reinterpret_cast<void *>(static_cast<uint32_t>(opt.record)), record_buffer,
               sizeof(record_buffer));
        if (opt.ramdisk_size) {
            if ((ramdisk + opt.ramdisk_size) >> 32)
                fail("the 32-bit road needs the ramdisk below 4 GiB");
            memset(reinterpret_cast<void *>(static_cast<uint32_t>(ramdisk)), RAMDISK_FILL,
                   static_cast<uint32_t>(opt.ramdisk_size));
        }
        enter_32(static_cast<uint32_t>(load), static_cast<uint32_t>(opt.record),
                 opt.keepseg ? LOADER_ALT_DATA_SELECTOR : LOADER_DATA_SELECTOR);
    }
    if (opt.road == boot_road::efi32)
        boot_efi32(opt, bp, image + pm_offset, size - pm_offset, static_cast<uint32_t>(load));
    if (opt.road == boot_road::gate32) {
        if (!opt.gate || !opt.firmware_gdt || !opt.firmware_paging)
            fail("road=gate32 needs gate=, fwgdt= and fwpaging=");
        memcpy(reinterpret_cast<void *>(static_cast<uint32_t>(load)), image + pm_offset,
               size - pm_offset);
        build_identity_tables(opt);
        hand.entry = reinterpret_cast<uint32_t>(gate_probe_64);
        hand.record = reinterpret_cast<uint32_t>(gate_probe_prepare(
            static_cast<uint32_t>(load), opt.gate, opt.firmware_gdt, opt.firmware_paging,
            opt.paging));
        enter_64(&hand);
    }
    build_identity_tables(opt);
    add_copy(load, image + pm_offset, size - pm_offset);
    add_copy(opt.cmdline, command_line, line_length);
    add_copy(opt.record, record_buffer, sizeof(record_buffer));
    if (opt.ramdisk_size)
        add_copy(ramdisk, nullptr, 0, static_cast<uint32_t>(opt.ramdisk_size), RAMDISK_FILL);
    hand.entry = load + 0x200;
    hand.record = opt.record;
    enter_64(&hand);
}

// The kernel road: the kernel ELF's loadable segments at K + p_paddr -
// KERNEL_PHYSICAL_BASE, their BSS filled with garbage for the kernel to clear,
// entry at startup_64 (K, or the virtual address given).
[[noreturn]] void boot_kernel(const options &opt, const uint8_t *elf, uint32_t size)
{
    if (size < 64 || *reinterpret_cast<const uint32_t *>(elf) != 0x464C457F)
        fail("module is not an ELF file");
    uint64_t load = opt.load ? opt.load : KERNEL_PHYSICAL_BASE;
    boot_params &bp = *reinterpret_cast<boot_params *>(record_buffer);
    bp.hdr.version = BOOT_PROTOCOL_VERSION;
    bp.hdr.header = SETUP_HEADER_MAGIC;
    fill_loader_fields(bp, opt);

    puts("LOADER road=kernel load=");
    puthex(load);
    puts(" virt=");
    puthex(opt.virt ? opt.virt : load);
    puts(" record=");
    puthex(opt.record);
    puts("\n");

    uint32_t phoff = *reinterpret_cast<const uint32_t *>(elf + 0x20);
    uint16_t phnum = *reinterpret_cast<const uint16_t *>(elf + 0x38);
    for (uint16_t i = 0; i < phnum; i++) {
        const uint8_t *ph = elf + phoff + i * 56u;
        if (*reinterpret_cast<const uint32_t *>(ph) != 1)
            continue;
        uint32_t offset = *reinterpret_cast<const uint32_t *>(ph + 8);
        uint64_t paddr = *reinterpret_cast<const uint64_t *>(ph + 0x18);
        uint32_t filesz = *reinterpret_cast<const uint32_t *>(ph + 0x20);
        uint32_t memsz = *reinterpret_cast<const uint32_t *>(ph + 0x28);
        add_copy(load + paddr - KERNEL_PHYSICAL_BASE, elf + offset, filesz, memsz - filesz, 0xA5);
    }
    build_identity_tables(opt);
    if (opt.cmdline_ptr) {
        bp.hdr.cmd_line_ptr = static_cast<uint32_t>(opt.cmdline_ptr);
        bp.ext_cmd_line_ptr = static_cast<uint32_t>(opt.cmdline_ptr >> 32);
    } else {
        add_copy(opt.cmdline, command_line, string_length(command_line) + 1);
    }
    add_copy(opt.record, record_buffer, sizeof(record_buffer));
    hand.entry = opt.virt ? opt.virt : load;
    hand.record = opt.record;
    enter_64(&hand);
}

} // namespace

extern "C" [[noreturn]] void loader_main(uint32_t magic, uint32_t info)
{
    serial_init();
    if (magic != MULTIBOOT_LOADER_MAGIC)
        fail("not started by a multiboot loader");
    const multiboot_info &mbi = *reinterpret_cast<const multiboot_info *>(info);
    options opt;
    if (mbi.flags & (1u << 2))
        parse_options(reinterpret_cast<const char *>(mbi.cmdline), opt);
    if (opt.cmdfill)
        fill_command_line(opt.cmdfill);
    if (!(mbi.flags & (1u << 3)) || mbi.mods_count < 1)
        fail("no module: give the image with -initrd");
    const multiboot_module &mod = *reinterpret_cast<const multiboot_module *>(mbi.mods_addr);
    opt.module_end = mod.mod_end;
    if (mbi.flags & 1)
        opt.memory_top = 0x100000 + mbi.mem_upper * 1024;

    boot_params &bp = *reinterpret_cast<boot_params *>(record_buffer);
    fill_memory_map(bp, mbi);

    loader_mailbox *mailbox = reinterpret_cast<loader_mailbox *>(LOADER_MAILBOX);
    mailbox->magic = LOADER_MAILBOX_MAGIC;
    mailbox->tsc_at_jump = 0;

    const uint8_t *module = reinterpret_cast<const uint8_t *>(mod.mod_start);
    uint32_t size = mod.mod_end - mod.mod_start;
    if (opt.road_16.chosen)
        boot_image_16(opt.road_16, module, size, command_line);
    if (opt.road == boot_road::kernel)
        boot_kernel(opt, module, size);
    boot_image(opt, module, size);
}
