// The test loader's 32-bit UEFI firmware. Every service checks that it was
// entered the way IA-32 firmware is (32-bit protected mode, long mode off,
// the firmware's own paging state: off, or on with its own tables; flat code
// at 0x10 and data at 0x18) and that the boot services are still there; a
// violation prints "EFI32 error: ..." for the boot tests.
//
// Pages: AllocatePages takes an address, a maximum (the highest free place
// below it) or any place, and prints each allocation ("EFI32 pages
// type=..,start=..,pages=..") so the boot tests can see what the stub claimed.
// SetWatchdogTimer prints what it was given.
//
// Free memory from 16 to 48 MiB, where the image's K, its copy and its page
// tables would lie, is filled with a pattern at the start (and again when
// pages are freed); ExitBootServices checks that every page still free holds
// it: the stub may write only memory it owns ("EFI32 error: free memory
// written at ...").
//
// Graphics: one adapter with a graphics output protocol, the console's.
//
// Memory: a map of descriptors in address order, handed out 48 bytes apart
// (larger than the 40-byte record, as firmware may do); AllocatePages and
// FreePages split it, and each change makes a new map key. Pool memory comes
// from a region of its own (loader data), never reused. The first
// ExitBootServices finds the key stale, as if an event had taken a page in
// between; the second, with a fresh map, succeeds and lists the final map
// (unless the platform asks for every key to go stale).
#include "efi32_firmware.h"

#include <stddef.h>

// UEFI's constants and the memory descriptor, shared with the stub. The
// table layouts below are the firmware's own statement of the IA-32
// layouts, kept apart from the stub's offsets so that a wrong one shows.
#include "efi-stub/efi_types.h"
#include "layout.h"
#include "loader_support.h"

namespace {

using efi32_status = uint32_t;
constexpr efi32_status SUCCESS = 0;
constexpr efi32_status INVALID_PARAMETER = 0x80000002;
constexpr efi32_status UNSUPPORTED = 0x80000003;
constexpr efi32_status BUFFER_TOO_SMALL = 0x80000005;
constexpr efi32_status OUT_OF_RESOURCES = 0x80000009;
constexpr efi32_status NOT_FOUND = 0x8000000E;

// Not a type the stub knows: its descriptor must leave no e820 entry.
constexpr uint32_t UnknownMemoryType = 15;

constexpr uint32_t PAGE = EFI_PAGE_SIZE;
constexpr uint32_t DESCRIPTOR_SIZE = 48;
constexpr uint32_t DESCRIPTOR_VERSION = 1;
constexpr uint64_t EFI_MEMORY_WB = 0x8;

constexpr uint32_t CR0_WP = 1u << 16;
constexpr uint32_t CR0_PG = 1u << 31;
constexpr uint32_t CR4_PSE = 1u << 4;
constexpr uint32_t CR4_PAE = 1u << 5;
constexpr uint32_t PDE_PRESENT_WRITABLE_LARGE = 0x83;
constexpr uint32_t PDPTE_PRESENT = 0x1;

struct __attribute__((packed)) table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};
static_assert(sizeof(table_header) == 24);

// EFI_SYSTEM_TABLE, IA-32 layout.
struct __attribute__((packed)) system_table {
    table_header hdr;
    uint32_t FirmwareVendor;
    uint32_t FirmwareRevision;
    uint32_t ConsoleInHandle;
    uint32_t ConIn;
    uint32_t ConsoleOutHandle;
    uint32_t ConOut;
    uint32_t StandardErrorHandle;
    uint32_t StdErr;
    uint32_t RuntimeServices;
    uint32_t BootServices;
    uint32_t NumberOfTableEntries;
    uint32_t ConfigurationTable;
};
static_assert(offsetof(system_table, ConOut) == 0x2C);
static_assert(offsetof(system_table, BootServices) == 0x3C);

// EFI_BOOT_SERVICES, IA-32 layout: the header, then 44 four-byte entries.
constexpr unsigned BOOT_SERVICE_SLOTS = 44;
constexpr unsigned slot_of(uint32_t offset) { return (offset - sizeof(table_header)) / 4; }
struct __attribute__((packed)) boot_services {
    table_header hdr;
    uint32_t entry[BOOT_SERVICE_SLOTS];
};
constexpr unsigned AllocatePagesSlot = slot_of(0x20);
constexpr unsigned FreePagesSlot = slot_of(0x24);
constexpr unsigned GetMemoryMapSlot = slot_of(0x28);
constexpr unsigned AllocatePoolSlot = slot_of(0x2C);
constexpr unsigned FreePoolSlot = slot_of(0x30);
constexpr unsigned HandleProtocolSlot = slot_of(0x58);
constexpr unsigned LocateHandleSlot = slot_of(0x64);
constexpr unsigned ExitBootServicesSlot = slot_of(0x80);
constexpr unsigned SetWatchdogTimerSlot = slot_of(0x8C);

// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, IA-32 layout: nine entries and Mode.
struct __attribute__((packed)) text_output {
    uint32_t entry[9];
    uint32_t Mode;
};
constexpr unsigned OutputStringSlot = 1;

// EFI_GRAPHICS_OUTPUT_PROTOCOL and its mode record, IA-32 layout; the mode
// information is the same in both layouts.
struct __attribute__((packed)) gop_mode_information {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    uint32_t PixelFormat;
    uint32_t RedMask, GreenMask, BlueMask, ReservedMask;
    uint32_t PixelsPerScanLine;
};
struct __attribute__((packed)) gop_mode {
    uint32_t MaxMode;
    uint32_t Mode;
    uint32_t Info;
    uint32_t SizeOfInfo;
    uint64_t FrameBufferBase;
    uint32_t FrameBufferSize;
};
static_assert(offsetof(gop_mode, FrameBufferBase) == 0x10);
struct __attribute__((packed)) graphics_output {
    uint32_t QueryMode;
    uint32_t SetMode;
    uint32_t Blt;
    uint32_t Mode;
};
static_assert(offsetof(graphics_output, Mode) == 0x0C);

// One adapter on the console, in a mode whose scan line is longer than its
// width, blue-green-red.
constexpr uint32_t GOP_WIDTH = 800;
constexpr uint32_t GOP_HEIGHT = 600;
constexpr uint32_t GOP_SCAN_LINE = 832;
constexpr uint32_t GOP_FRAME_BUFFER = 0xFD000000;
constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;

constexpr uint32_t WATCH_START = 0x1000000;
constexpr uint32_t WATCH_END = 0x3000000;
constexpr uint32_t FREE_PATTERN = 0xF4EEF4EE;

struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
};

constexpr unsigned MAX_REGIONS = 96;

struct firmware {
    system_table st;
    boot_services bs;
    text_output con_out;
    uint32_t image_handle_object;
    uint32_t gop_handle_object;
    graphics_output graphics;
    gop_mode graphics_mode;
    gop_mode_information graphics_info;
    region map[MAX_REGIONS];
    unsigned regions;
    uint32_t map_key;
    uint32_t pool_next;
    uint32_t calls;
    uint32_t exit_calls;
    bool exited;
    efi32_platform platform;
};

firmware fw;

// The firmware's control registers while it runs, and its identity maps.
uint32_t paging_state[3];
uint32_t legacy_directory[1024] __attribute__((aligned(4096)));
uint64_t pae_directories[4][512] __attribute__((aligned(4096)));
uint64_t pae_pointers[4] __attribute__((aligned(32)));

uint32_t read_cr0()
{
    uint32_t v;
    asm volatile("movl %%cr0, %0" : "=r"(v));
    return v;
}
uint32_t read_cr3()
{
    uint32_t v;
    asm volatile("movl %%cr3, %0" : "=r"(v));
    return v;
}
uint32_t read_cr4()
{
    uint32_t v;
    asm volatile("movl %%cr4, %0" : "=r"(v));
    return v;
}

const uint16_t vendor[] = {'O', 'v', 'r', 'e', 'n', ' ', 't', 'e', 's', 't', 0};

void error(const char *what)
{
    puts("EFI32 error: ");
    puts(what);
    puts("\n");
}

// Entered as IA-32 firmware is, with the boot services still present.
void enter_service(const char *name)
{
    fw.calls++;
    if (const char *fault = efi32_mode_fault())
        error(fault);
    if (fw.exited) {
        puts("EFI32 error: ");
        puts(name);
        puts(" after ExitBootServices\n");
    }
}

// --- memory map -----------------------------------------------------------

void map_append(uint32_t type, uint64_t start, uint64_t end)
{
    if (end <= start)
        return;
    if (fw.regions == MAX_REGIONS)
        fail("firmware memory map full");
    fw.map[fw.regions++] = {type, start, (end - start) / PAGE};
}

// Gives [start, start + pages) of a region of type `from` the type `to`,
// splitting the region; false when no such region holds the whole range.
bool map_retype(uint64_t start, uint64_t pages, uint32_t from, uint32_t to)
{
    uint64_t end = start + pages * PAGE;
    for (unsigned i = 0; i < fw.regions; i++) {
        region r = fw.map[i];
        uint64_t r_end = r.start + r.pages * PAGE;
        if (r.type != from || start < r.start || end > r_end || start % PAGE || pages == 0)
            continue;
        region pieces[3] = {{r.type, r.start, (start - r.start) / PAGE},
                            {to, start, pages},
                            {r.type, end, (r_end - end) / PAGE}};
        unsigned count = 0;
        for (const region &p : pieces)
            count += p.pages != 0;
        if (fw.regions + count - 1 > MAX_REGIONS)
            return false;
        for (unsigned j = fw.regions; j-- > i + 1;)
            fw.map[j + count - 1] = fw.map[j];
        unsigned at = i;
        for (const region &p : pieces)
            if (p.pages)
                fw.map[at++] = p;
        fw.regions += count - 1;
        fw.map_key++;
        return true;
    }
    return false;
}

// Calls `visit` with each piece of [start, end) inside the watched window.
template <typename F> void for_watched(uint64_t start, uint64_t end, F visit)
{
    if (start < WATCH_START)
        start = WATCH_START;
    if (end > WATCH_END)
        end = WATCH_END;
    if (start < end)
        visit(static_cast<uint32_t>(start), static_cast<uint32_t>(end));
}

void fill_free(uint64_t start, uint64_t end)
{
    for_watched(start, end, [](uint32_t from, uint32_t to) {
        for (uint32_t *w = reinterpret_cast<uint32_t *>(from); w < reinterpret_cast<uint32_t *>(to); w++)
            *w = FREE_PATTERN;
    });
}

// True when every free page of the window still holds the pattern.
bool free_memory_kept()
{
    for (unsigned i = 0; i < fw.regions; i++) {
        const region &r = fw.map[i];
        if (r.type != EfiConventionalMemory)
            continue;
        uint32_t written = 0;
        for_watched(r.start, r.start + r.pages * PAGE, [&written](uint32_t from, uint32_t to) {
            for (uint32_t a = from; a < to && !written; a += 4)
                if (*reinterpret_cast<const uint32_t *>(a) != FREE_PATTERN)
                    written = a;
        });
        if (written) {
            puts("EFI32 error: free memory written at ");
            puthex(written);
            puts("\n");
            return false;
        }
    }
    return true;
}

void build_map(const efi32_platform &p)
{
    // Low memory: real-mode data, the loader's fixed places, the legacy
    // holes (reserved and MMIO, both e820 "reserved": they merge).
    map_append(EfiBootServicesData, 0, 0x1000);
    map_append(EfiLoaderData, 0x1000, LOADER_LOW_END);
    map_append(EfiConventionalMemory, LOADER_LOW_END, 0x9F000);
    map_append(EfiReservedMemoryType, 0x9F000, 0xA0000);
    map_append(EfiMemoryMappedIO, 0xA0000, 0xC0000);
    map_append(EfiReservedMemoryType, 0xC0000, 0x100000);

    // Tables at the top, as firmware keeps them.
    uint64_t top = p.memory_top & ~uint64_t(PAGE - 1);
    uint64_t tables = top - 0x20000;
    map_append(EfiConventionalMemory, 0x100000, tables);
    map_append(EfiACPIReclaimMemory, tables, tables + 0x10000);
    map_append(EfiACPIMemoryNVS, tables + 0x10000, tables + 0x18000);
    map_append(UnknownMemoryType, tables + 0x18000, tables + 0x19000);
    map_append(EfiRuntimeServicesData, tables + 0x19000, top);

    uint64_t image = p.image_start & ~uint64_t(PAGE - 1);
    uint64_t image_end = p.image_start + p.image_size;
    uint64_t image_pages = (image_end - image + PAGE - 1) / PAGE;
    if (!map_retype(image, image_pages, EfiConventionalMemory, EfiLoaderCode))
        fail("the image does not lie in free memory");
    if (!map_retype(LOADER_EFI32_POOL, LOADER_EFI32_POOL_SIZE / PAGE, EfiConventionalMemory,
                    EfiLoaderData))
        fail("the firmware's pool does not lie in free memory");

    // The firmware's own code and data (the loader, its module): many
    // small pieces, as drivers leave them, so that the map outgrows a
    // first guess at its size.
    uint64_t fw_start = LOADER_FIRMWARE_START;
    uint64_t fw_pages = (p.firmware_end - fw_start + PAGE - 1) / PAGE;
    constexpr unsigned pieces = 32;
    uint64_t piece = (fw_pages + pieces - 1) / pieces;
    for (unsigned i = 0; i * piece < fw_pages; i++) {
        uint64_t n = fw_pages - i * piece < piece ? fw_pages - i * piece : piece;
        if (!map_retype(fw_start + i * piece * PAGE, n, EfiConventionalMemory,
                        i % 2 ? EfiBootServicesData : EfiBootServicesCode))
            fail("the firmware does not lie in free memory");
    }
}

void print_map(const char *title)
{
    puts("EFI32 ");
    puts(title);
    puts(" key=");
    puthex(fw.map_key);
    puts(" descriptors=");
    puthex(fw.regions);
    puts("\n");
    for (unsigned i = 0; i < fw.regions; i++) {
        puts("EFI32 desc=");
        puthex(fw.map[i].type);
        putc(',');
        puthex(fw.map[i].start);
        putc(',');
        puthex(fw.map[i].pages);
        puts("\n");
    }
}

// --- boot services (IA-32 convention: cdecl, UINTN and pointers 32-bit) ---

// The highest page-aligned place of `pages` free pages that ends at or
// below `limit` + 1, or 0.
uint64_t highest_free(uint32_t pages, uint64_t limit)
{
    uint64_t best = 0;
    for (unsigned i = 0; i < fw.regions; i++) {
        const region &r = fw.map[i];
        if (r.type != EfiConventionalMemory || r.pages < pages)
            continue;
        uint64_t end = r.start + r.pages * PAGE;
        if (end > limit + 1)
            end = (limit + 1) & ~uint64_t(PAGE - 1);
        if (end < r.start + uint64_t(pages) * PAGE)
            continue;
        uint64_t start = end - uint64_t(pages) * PAGE;
        if (start > best)
            best = start;
    }
    return best;
}

efi32_status AllocatePages(uint32_t type, uint32_t memory_type, uint32_t pages, uint64_t *memory)
{
    enter_service("AllocatePages");
    if (!memory || type > AllocateAddress || pages == 0)
        return INVALID_PARAMETER;
    uint64_t start = *memory;
    if (type != AllocateAddress) {
        start = highest_free(pages, type == AllocateMaxAddress ? *memory : 0xFFFFFFFFull);
        if (start == 0)
            return OUT_OF_RESOURCES;
    }
    if (!map_retype(start, pages, EfiConventionalMemory, memory_type))
        return NOT_FOUND;
    *memory = start;
    puts("EFI32 pages type=");
    puthex(memory_type);
    puts(",start=");
    puthex(start);
    puts(",pages=");
    puthex(pages);
    puts("\n");
    return SUCCESS;
}

// The 64-bit address arrives as two stack words, low then high.
efi32_status FreePages(uint64_t memory, uint32_t pages)
{
    enter_service("FreePages");
    if (map_retype(memory, pages, EfiLoaderData, EfiConventionalMemory) ||
        map_retype(memory, pages, EfiLoaderCode, EfiConventionalMemory)) {
        fill_free(memory, memory + uint64_t(pages) * PAGE);
        return SUCCESS;
    }
    error("FreePages of pages not allocated");
    return NOT_FOUND;
}

efi32_status GetMemoryMap(uint32_t *map_size, uint8_t *map, uint32_t *map_key,
                          uint32_t *descriptor_size, uint32_t *descriptor_version)
{
    enter_service("GetMemoryMap");
    if (!map_size)
        return INVALID_PARAMETER;
    uint32_t needed = fw.regions * DESCRIPTOR_SIZE;
    if (descriptor_size)
        *descriptor_size = DESCRIPTOR_SIZE;
    if (*map_size < needed) {
        *map_size = needed;
        return BUFFER_TOO_SMALL;
    }
    if (!map || !map_key || !descriptor_size || !descriptor_version)
        return INVALID_PARAMETER;
    memset(map, 0, needed);
    for (unsigned i = 0; i < fw.regions; i++) {
        efi_memory_descriptor &d =
            *reinterpret_cast<efi_memory_descriptor *>(map + i * DESCRIPTOR_SIZE);
        d.Type = fw.map[i].type;
        d.PhysicalStart = fw.map[i].start;
        d.NumberOfPages = fw.map[i].pages;
        d.Attribute = EFI_MEMORY_WB;
    }
    *map_size = needed;
    *map_key = fw.map_key;
    *descriptor_version = DESCRIPTOR_VERSION;
    return SUCCESS;
}

efi32_status AllocatePool(uint32_t pool_type, uint32_t size, uint32_t *buffer)
{
    enter_service("AllocatePool");
    if (!buffer || pool_type != EfiLoaderData)
        return INVALID_PARAMETER;
    uint32_t at = (fw.pool_next + 7) & ~7u;
    if (size > LOADER_EFI32_POOL + LOADER_EFI32_POOL_SIZE - at)
        return OUT_OF_RESOURCES;
    fw.pool_next = at + size;
    *buffer = at;
    return SUCCESS;
}

efi32_status FreePool(uint32_t buffer)
{
    enter_service("FreePool");
    if (buffer < LOADER_EFI32_POOL || buffer >= fw.pool_next) {
        error("FreePool of memory not from the pool");
        return INVALID_PARAMETER;
    }
    return SUCCESS;
}

bool same_guid(const void *a, const efi_guid &b)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(&b);
    for (unsigned i = 0; i < sizeof(efi_guid); i++)
        if (x[i] != y[i])
            return false;
    return true;
}

uint32_t gop_handle() { return reinterpret_cast<uint32_t>(&fw.gop_handle_object); }

// One handle carries the graphics output (and is the console's); none
// carries UGA or PCI I/O.
efi32_status LocateHandle(uint32_t search_type, const void *protocol, const void *,
                          uint32_t *buffer_size, uint32_t *buffer)
{
    enter_service("LocateHandle");
    if (!buffer_size || !protocol || search_type != ByProtocol)
        return INVALID_PARAMETER;
    if (!same_guid(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID))
        return NOT_FOUND;
    uint32_t size = *buffer_size;
    *buffer_size = sizeof(uint32_t);
    if (size < sizeof(uint32_t))
        return BUFFER_TOO_SMALL;
    if (!buffer)
        return INVALID_PARAMETER;
    *buffer = gop_handle();
    return SUCCESS;
}

efi32_status HandleProtocol(uint32_t handle, const void *protocol, uint32_t *interface)
{
    enter_service("HandleProtocol");
    if (!interface || !protocol)
        return INVALID_PARAMETER;
    *interface = 0;
    if (handle != gop_handle())
        return UNSUPPORTED;
    if (same_guid(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
        *interface = reinterpret_cast<uint32_t>(&fw.graphics);
        return SUCCESS;
    }
    // A tag: the handle is the console's, no interface behind it.
    return same_guid(protocol, EFI_CONSOLE_OUT_DEVICE_GUID) ? SUCCESS : UNSUPPORTED;
}

efi32_status QueryMode(const graphics_output *self, uint32_t mode, uint32_t *size_of_info,
                       uint32_t *info)
{
    enter_service("QueryMode");
    if (self != &fw.graphics || !size_of_info || !info || mode >= fw.graphics_mode.MaxMode)
        return INVALID_PARAMETER;
    *size_of_info = sizeof(gop_mode_information);
    *info = reinterpret_cast<uint32_t>(&fw.graphics_info);
    return SUCCESS;
}

efi32_status ExitBootServices(uint32_t image_handle, uint32_t map_key)
{
    enter_service("ExitBootServices");
    fw.exit_calls++;
    if (image_handle != efi32_image_handle()) {
        error("ExitBootServices with another image handle");
        return INVALID_PARAMETER;
    }
    uint64_t taken = 0;
    if (fw.exit_calls == 1 || fw.platform.exit_always_stale) {
        // An event took a page since the caller read the map.
        for (unsigned i = fw.regions; i-- > 0 && !taken;) {
            if (fw.map[i].type == EfiConventionalMemory) {
                taken = fw.map[i].start;
                map_retype(taken, 1, EfiConventionalMemory, EfiBootServicesData);
            }
        }
    }
    if (map_key != fw.map_key) {
        puts("EFI32 ExitBootServices: stale map key ");
        puthex(map_key);
        if (taken) {
            puts(", an event took page ");
            puthex(taken);
        }
        puts("\n");
        return INVALID_PARAMETER;
    }
    print_map("final map");
    if (free_memory_kept())
        puts("EFI32 free memory kept\n");
    puts("EFI32 calls=");
    puthex(fw.calls);
    puts("\n");
    fw.exited = true;
    return SUCCESS;
}

// A watchdog of our own would need a timer: the call is only printed.
efi32_status SetWatchdogTimer(uint32_t timeout, uint64_t code, uint32_t data_size,
                              const uint16_t *data)
{
    enter_service("SetWatchdogTimer");
    puts("EFI32 watchdog timeout=");
    puthex(timeout);
    puts(",code=");
    puthex(code);
    puts(",size=");
    puthex(data_size);
    puts(",data=");
    puthex(reinterpret_cast<uint32_t>(data));
    puts("\n");
    return SUCCESS;
}

efi32_status OutputString(const text_output *self, const uint16_t *text)
{
    enter_service("OutputString");
    if (self != &fw.con_out || !text)
        return INVALID_PARAMETER;
    // The console is the serial port: the text as it comes, CR and LF
    // included.
    for (; *text; text++)
        put_byte(*text < 0x80 ? static_cast<uint8_t>(*text) : '?');
    return SUCCESS;
}

efi32_status unsupported_service()
{
    enter_service("a service");
    error("a boot service the stub does not use");
    return UNSUPPORTED;
}

template <typename F> uint32_t entry(F *function)
{
    return reinterpret_cast<uint32_t>(function);
}

} // namespace

void efi32_paging_on(efi32_paging mode)
{
    uint32_t cr0 = read_cr0(), cr4 = read_cr4();
    if (mode == efi32_paging::nopae) {
        for (uint32_t i = 0; i < 1024; i++)
            legacy_directory[i] = (i << 22) | PDE_PRESENT_WRITABLE_LARGE;
        cr4 = (cr4 | CR4_PSE) & ~CR4_PAE;
        asm volatile("movl %0, %%cr4" : : "r"(cr4));
        asm volatile("movl %0, %%cr3" : : "r"(legacy_directory) : "memory");
    } else if (mode == efi32_paging::pae) {
        for (uint32_t g = 0; g < 4; g++) {
            pae_pointers[g] = reinterpret_cast<uint32_t>(pae_directories[g]) | PDPTE_PRESENT;
            for (uint32_t i = 0; i < 512; i++)
                pae_directories[g][i] =
                    ((uint64_t(g) << 30) + (uint64_t(i) << 21)) | PDE_PRESENT_WRITABLE_LARGE;
        }
        cr4 |= CR4_PAE;
        asm volatile("movl %0, %%cr4" : : "r"(cr4));
        asm volatile("movl %0, %%cr3" : : "r"(pae_pointers) : "memory");
    }
    if (mode != efi32_paging::off) {
        cr0 |= CR0_PG | CR0_WP;
        asm volatile("movl %0, %%cr0" : : "r"(cr0) : "memory");
    }
    paging_state[0] = read_cr0();
    paging_state[1] = read_cr3();
    paging_state[2] = read_cr4();
}

void efi32_paging_off()
{
    asm volatile("movl %0, %%cr0" : : "r"(read_cr0() & ~(CR0_PG | CR0_WP)) : "memory");
}

void efi32_paging_state(uint32_t state[3])
{
    for (unsigned i = 0; i < 3; i++)
        state[i] = paging_state[i];
}

const char *efi32_mode_fault()
{
    uint32_t cs, ds, ss, efer_low, efer_high;
    asm volatile("movl %%cs, %0" : "=r"(cs));
    asm volatile("movl %%ds, %0" : "=r"(ds));
    asm volatile("movl %%ss, %0" : "=r"(ss));
    asm volatile("rdmsr" : "=a"(efer_low), "=d"(efer_high) : "c"(0xC0000080));
    if ((read_cr0() & CR0_PG) != (paging_state[0] & CR0_PG))
        return paging_state[0] & CR0_PG ? "called with paging off" : "called with paging on";
    if (read_cr0() != paging_state[0] || read_cr3() != paging_state[1] ||
        read_cr4() != paging_state[2])
        return "called with other control registers than the firmware's";
    if (efer_low & 0x500)
        return "called with long mode enabled";
    if ((cs & 0xFFFF) != LOADER_CODE32_SELECTOR || (ds & 0xFFFF) != LOADER_DATA_SELECTOR ||
        (ss & 0xFFFF) != LOADER_DATA_SELECTOR)
        return "called with other segments than the firmware's";
    return nullptr;
}

uint32_t efi32_image_handle()
{
    return reinterpret_cast<uint32_t>(&fw.image_handle_object);
}

uint32_t efi32_firmware_start(const efi32_platform &platform)
{
    memset(&fw, 0, sizeof(fw));
    fw.platform = platform;
    fw.pool_next = LOADER_EFI32_POOL;
    build_map(platform);
    for (unsigned i = 0; i < fw.regions; i++)
        if (fw.map[i].type == EfiConventionalMemory)
            fill_free(fw.map[i].start, fw.map[i].start + fw.map[i].pages * PAGE);

    fw.bs.hdr = {0x56524553544F4F42ull, 0x00020046, sizeof(boot_services), 0, 0}; // "BOOTSERV"
    for (unsigned i = 0; i < BOOT_SERVICE_SLOTS; i++)
        fw.bs.entry[i] = entry(unsupported_service);
    fw.bs.entry[AllocatePagesSlot] = entry(AllocatePages);
    fw.bs.entry[FreePagesSlot] = entry(FreePages);
    fw.bs.entry[GetMemoryMapSlot] = entry(GetMemoryMap);
    fw.bs.entry[AllocatePoolSlot] = entry(AllocatePool);
    fw.bs.entry[FreePoolSlot] = entry(FreePool);
    fw.bs.entry[HandleProtocolSlot] = entry(HandleProtocol);
    fw.bs.entry[LocateHandleSlot] = entry(LocateHandle);
    fw.bs.entry[ExitBootServicesSlot] = entry(ExitBootServices);
    fw.bs.entry[SetWatchdogTimerSlot] = entry(SetWatchdogTimer);

    for (unsigned i = 0; i < 9; i++)
        fw.con_out.entry[i] = entry(unsupported_service);
    fw.con_out.entry[OutputStringSlot] = entry(OutputString);

    fw.graphics_info = {0, GOP_WIDTH, GOP_HEIGHT, PixelBlueGreenRedReserved8BitPerColor,
                        0, 0, 0, 0, GOP_SCAN_LINE};
    fw.graphics_mode = {1, 0, reinterpret_cast<uint32_t>(&fw.graphics_info),
                        sizeof(fw.graphics_info), GOP_FRAME_BUFFER,
                        GOP_SCAN_LINE * GOP_HEIGHT * 4};
    fw.graphics = {entry(QueryMode), entry(unsupported_service), entry(unsupported_service),
                   reinterpret_cast<uint32_t>(&fw.graphics_mode)};

    fw.st.hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(system_table), 0, 0};
    fw.st.FirmwareVendor = reinterpret_cast<uint32_t>(vendor);
    fw.st.ConOut = reinterpret_cast<uint32_t>(&fw.con_out);
    fw.st.BootServices = reinterpret_cast<uint32_t>(&fw.bs);

    print_map("first map");
    puts("EFI32 system_table=");
    puthex(reinterpret_cast<uint32_t>(&fw.st));
    puts("\n");
    return reinterpret_cast<uint32_t>(&fw.st);
}
