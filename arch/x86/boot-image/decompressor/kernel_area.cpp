// The kernel's area check. The examination is pure (it reads, computes and
// writes nothing), uses no global and no table, so that the same source also
// builds as the 32-bit start's position-independent 32-bit code (head.cmake).
#include "kernel_area.h"

#include <asm/hw.h>

#if defined(KERNEL_AREA_32)
// Compiled as 32-bit code and assembled into the decompressor's 64-bit link
// (head.cmake); with the top level kept in order, this comes before the code.
asm(".code32");
#endif

#if !defined(KERNEL_AREA_32)
#include "console.h"
#include "early_serial.h"
#include "globals.h"
#include "string_routines.h"
#endif

namespace {

constexpr uint64_t address_limit = ~uint64_t(0);
// Memory that both heads can read: the 32-bit start runs without paging,
// and on that road the 64-bit start maps only the first 4 GiB.
constexpr uint64_t readable_limit = 0x100000000ull;
// A setup_data list longer than this (or a loop) is not followed further.
constexpr uint32_t setup_data_records_followed = 256;

// start + length, or the top of the address space where that wraps.
uint64_t end_of(uint64_t start, uint64_t length)
{
    return start + length < start ? address_limit : start + length;
}

// Calls `use` on each e820 entry of the record's map, the table first, then
// the extension records in list order. False when part of the list could not
// be read (at or past readable_limit, or too long): the map is then not known
// whole.
template <typename Use>
bool each_e820_entry(const boot_params *bp, Use use)
{
    uint32_t count = bp->e820_entries < E820_MAX_ENTRIES ? bp->e820_entries : E820_MAX_ENTRIES;
    for (uint32_t i = 0; i < count; i++)
        use(bp->e820_map[i]);

    uint64_t address = bp->hdr.setup_data;
    for (uint32_t followed = 0; address != 0; followed++) {
        if (followed == setup_data_records_followed ||
            address >= readable_limit - sizeof(setup_data))
            return false;
        const setup_data *record = reinterpret_cast<const setup_data *>(hw::phys(address));
        if (record->type == SETUP_E820_EXT) {
            if (end_of(address + sizeof(setup_data), record->len) > readable_limit)
                return false;
            const e820_entry *entries = reinterpret_cast<const e820_entry *>(record->data);
            for (uint32_t i = 0; i < record->len / sizeof(e820_entry); i++)
                use(entries[i]);
        }
        address = record->next;
    }
    return true;
}

// The first address of [start, end) that is not usable RAM, or end: usable
// entries may overlap, touch one another and come in any order, and an
// entry of another type listed over them wins. Each pass of the coverage
// moves past every usable entry that holds the current address, and an
// entry can move it only once, so the passes end.
uint64_t first_unusable(const boot_params *bp, uint64_t start, uint64_t end, bool *complete)
{
    uint64_t at = start;
    bool moved = true;
    while (at < end && moved) {
        moved = false;
        *complete = each_e820_entry(bp, [&](const e820_entry &e) {
            uint64_t e_end = end_of(e.addr, e.size);
            if (e.type == E820_RAM && e.addr <= at && at < e_end) {
                at = e_end;
                moved = true;
            }
        });
    }
    uint64_t until = at < end ? at : end;
    *complete = each_e820_entry(bp, [&](const e820_entry &e) {
        if (e.type != E820_RAM && e.size != 0 && e.addr < until && end_of(e.addr, e.size) > start)
            until = e.addr > start ? e.addr : start;
    }) && *complete;
    return until;
}

} // namespace

kernel_area_report examine_kernel_area(const boot_params *bp, uint64_t k)
{
    kernel_area_report r = {};
    r.area_start = k;
    r.area_end = end_of(k, bp->hdr.init_size);

    // The ramdisk as the kernel will take it: the high halves only from a
    // record whose sentinel is 0 (the repair clears them otherwise), and
    // none at all where the kernel ignores it.
    bool high_halves = bp->sentinel == 0;
    uint64_t image = bp->hdr.ramdisk_image | (high_halves ? uint64_t(bp->ext_ramdisk_image) << 32 : 0);
    uint64_t size = bp->hdr.ramdisk_size | (high_halves ? uint64_t(bp->ext_ramdisk_size) << 32 : 0);
    if (bp->hdr.type_of_loader == 0 || image == 0)
        size = 0;
    r.ramdisk_start = image;
    r.ramdisk_end = size ? end_of(image, size) : image;

    if (r.area_start == r.area_end)
        return r;

    // Without a map (as from a loader that gives none) nothing is known of
    // the memory; a map that could not be read whole proves nothing either.
    if (bp->e820_entries != 0) {
        bool complete = true;
        uint64_t until = first_unusable(bp, r.area_start, r.area_end, &complete);
        if (until < r.area_end && complete) {
            r.fault = kernel_area_not_memory;
            r.unusable = until;
            return r;
        }
    }

    if (size != 0 && r.ramdisk_start < r.area_end && r.ramdisk_end > r.area_start)
        r.fault = kernel_area_holds_ramdisk;
    return r;
}

#if defined(KERNEL_AREA_32)

extern "C" uint32_t kernel_area_fault_32(const boot_params *bp, uint32_t k)
{
    return examine_kernel_area(bp, k).fault;
}

#else

namespace {

#if !defined(BOOT_HOST)
// Layout symbols of decompressor.ld.
extern "C" char decompressor_stack_top[] __attribute__((visibility("hidden")));
extern "C" char decompressor_bss_end[] __attribute__((visibility("hidden")));
#endif

// The decompressor's globals where the image was loaded, for a stop before
// the copy: the head clears the BSS and relocates global_address_table only
// in the copy. The BSS past the stack (the stack is in use) is cleared here,
// as it would be there, and the table pointed at this image's variables.
void globals_at_load_address()
{
#if !defined(BOOT_HOST)
    boot::memset(decompressor_stack_top, 0, uint64_t(decompressor_bss_end - decompressor_stack_top));
#endif
    boot::address_table_at_run_address();
}

struct text {
    char *at;
    char *end;   // room for the NUL
    void put(const char *s)
    {
        while (*s && at < end)
            *at++ = *s++;
        *at = 0;
    }
    void put_hex(uint64_t value)
    {
        char digits[19] = "0x";
        int32_t n = 0;
        do {
            n++;
        } while (n < 16 && value >> (4 * n));
        for (int32_t i = 0; i < n; i++)
            digits[2 + i] = "0123456789abcdef"[(value >> (4 * (n - 1 - i))) & 0xF];
        digits[2 + n] = 0;
        put(digits);
    }
    // A range by its first and last byte.
    void put_range(uint64_t start, uint64_t end)
    {
        put_hex(start);
        put("-");
        put_hex(end - 1);
    }
};

} // namespace

extern "C" void check_kernel_area(boot_params *bp, uint64_t k)
{
    using namespace boot;

    kernel_area_report r = examine_kernel_area(bp, k);
    if (r.fault == kernel_area_fits)
        return;

    char message[128];
    text t = {message, message + sizeof message - 1};
    if (r.fault == kernel_area_not_memory) {
        t.put("Kernel area ");
        t.put_range(r.area_start, r.area_end);
        t.put(" is not usable memory from ");
        t.put_hex(r.unusable);
    } else {
        t.put("Initrd ");
        t.put_range(r.ramdisk_start, r.ramdisk_end);
        t.put(" overlaps the kernel area ");
        t.put_range(r.area_start, r.area_end);
    }

    // The consoles as decompress_kernel sets them up.
    globals_at_load_address();
    boot_params_ptr() = bp;
    clear_unreliable_boot_params(bp);
    screen_setup();
    early_console_setup();
    fatal_error(message);
}

#endif
