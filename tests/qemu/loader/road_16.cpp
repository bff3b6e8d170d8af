#include "road_16.h"

#include <stddef.h>

#include <asm/bootparam.h>

#include "layout.h"
#include "loader_support.h"

extern "C" {
void *memcpy(void *dest, const void *src, size_t count);
void *memset(void *dest, int value, size_t count);
[[noreturn]] void enter_16();
extern uint8_t real_mode_trampoline[], real_mode_trampoline_end[], real_mode_hook[];
}

// enter_16.S's parameter block.
struct __attribute__((packed)) real_mode_params_block {
    uint16_t entry_offset;
    uint16_t entry_segment;
    uint16_t segment;   // DS, ES, FS, GS
    uint16_t ss;
    uint16_t sp;
};
extern "C" real_mode_params_block real_mode_params;

namespace {

constexpr uint32_t setup_base = LOADER_REAL_MODE_SETUP;
constexpr uint16_t setup_segment = setup_base >> 4;
// Heap and stack end at 0xE000 of the segment, the command line follows.
constexpr uint16_t heap_end = 0xE000;
constexpr uint32_t protected_mode_base = 0x100000;
constexpr uint8_t loader_type_undefined = 0xFF;
constexpr uint8_t loadflags_can_use_heap = 0x80;
constexpr uint16_t old_cl_magic = 0xA33F;
constexpr uint32_t old_setup_base = 0x90000;

// A low address as a pointer the compiler does not take for null plus an
// offset.
volatile uint32_t *word_at(uint32_t address)
{
    asm("" : "+r"(address));
    return reinterpret_cast<volatile uint32_t *>(address);
}

// Masks A20 through system control port A (never touching its reset bit)
// and checks that 0x100200 now reaches 0x200.
void close_a20()
{
    outb(static_cast<uint8_t>(inb(0x92) & ~0x03), 0x92);
    volatile uint32_t *low = word_at(0x200);
    volatile uint32_t *high = word_at(0x100200);
    uint32_t saved = *low;
    bool wraps = true;
    for (uint32_t v = 1; v <= 2; v++) {
        *low = saved + v;
        wraps = wraps && *high == saved + v;
    }
    *low = saved;
    if (!wraps)
        fail("A20 did not close");
    puts("LOADER a20=off\n");
}

} // namespace

bool parse_road_16_option(const char *&s, road_16_options &opt)
{
    if (starts_with(s, "road=16")) {
        opt.chosen = true;
        s += 7;
    } else if (starts_with(s, "a20off")) {
        opt.a20_off = true;
        s += 6;
    } else if (starts_with(s, "shortsetup")) {
        opt.short_setup = true;
        s += 10;
    } else if (starts_with(s, "noheap")) {
        opt.no_heap = true;
        s += 6;
    } else if (starts_with(s, "oldcmdline=")) {
        s += 11;
        opt.old_cmdline = true;
        opt.cl_offset = static_cast<uint16_t>(parse_number(s));
    } else if (starts_with(s, "stack=")) {
        s += 6;
        opt.own_stack = true;
        opt.stack_segment = static_cast<uint16_t>(parse_number(s));
        if (*s == ':')
            s++;
        opt.stack_pointer = static_cast<uint16_t>(parse_number(s));
    } else if (starts_with(s, "hook")) {
        opt.hook = true;
        s += 4;
    } else {
        return false;
    }
    return true;
}

void boot_image_16(const road_16_options &opt, const uint8_t *image, uint32_t size,
                   const char *command_line)
{
    if (size < 0x400 || *reinterpret_cast<const uint32_t *>(image + 0x202) != SETUP_HEADER_MAGIC)
        fail("module is not a boot image");
    uint32_t setup_sects = image[0x1F1] ? image[0x1F1] : 4;
    uint32_t pm_offset = (setup_sects + 1) * 512;
    uint32_t setup_bytes = opt.short_setup ? pm_offset - 512 : pm_offset;
    if (size <= pm_offset || pm_offset > heap_end)
        fail("setup does not fit the 16-bit road's segment");

    puts("LOADER road=16 setup=");
    puthex(setup_base);
    puts(" sectors=");
    puthex(setup_bytes / 512 - 1);
    puts("\n");

    // Boot sector and setup, the rest of the segment zero (so a missing
    // sector reads as zero); the protected-mode part at 1 MiB.
    uint8_t *setup = reinterpret_cast<uint8_t *>(setup_base);
    memset(setup, 0, 0x10000);
    memcpy(setup, image, setup_bytes);
    memcpy(reinterpret_cast<void *>(protected_mode_base), image + pm_offset, size - pm_offset);

    setup_header &h = *reinterpret_cast<setup_header *>(setup + SETUP_HEADER_OFFSET);
    h.type_of_loader = loader_type_undefined;
    if (!opt.no_heap) {
        h.loadflags |= loadflags_can_use_heap;
        h.heap_end_ptr = heap_end - 0x200;
    }
    uint32_t line_length = string_length(command_line) + 1;
    if (opt.old_cmdline) {
        // A loader older than cmd_line_ptr: the words at 0x20 and 0x22 of
        // the zero page, the text in the setup segment below setup_move_size
        // or else in the old setup place at 0x90000.
        h.cmd_line_ptr = 0;
        *reinterpret_cast<uint16_t *>(setup + 0x20) = old_cl_magic;
        *reinterpret_cast<uint16_t *>(setup + 0x22) = opt.cl_offset;
        uint32_t base = opt.cl_offset < h.setup_move_size ? setup_base : old_setup_base;
        memcpy(reinterpret_cast<void *>(base + opt.cl_offset), command_line, line_length);
    } else {
        h.cmd_line_ptr = setup_base + heap_end;
        memcpy(reinterpret_cast<void *>(setup_base + heap_end), command_line, line_length);
    }
    if (opt.hook)
        h.realmode_swtch = uint32_t(LOADER_REAL_MODE_TRAMPOLINE >> 4) << 16 |
                           uint32_t(real_mode_hook - real_mode_trampoline);

    real_mode_params.entry_segment = setup_segment;
    real_mode_params.entry_offset = 0x200;
    real_mode_params.segment = setup_segment;
    real_mode_params.ss = opt.own_stack ? opt.stack_segment : setup_segment;
    real_mode_params.sp = opt.own_stack ? opt.stack_pointer : heap_end;
    memcpy(reinterpret_cast<void *>(LOADER_REAL_MODE_TRAMPOLINE), real_mode_trampoline,
           static_cast<size_t>(real_mode_trampoline_end - real_mode_trampoline));

    if (opt.a20_off)
        close_a20();
    enter_16();
}
