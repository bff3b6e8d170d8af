#include "console.h"

#include <asm/bootparam.h>
#include <asm/hw.h>

#include "globals.h"
#include "string_routines.h"

namespace boot {

uint64_t text_screen_base;
uint16_t crtc_index_port;
int32_t screen_lines;
int32_t screen_columns;

namespace {

constexpr uint8_t monochrome_mode = 7;
constexpr uint64_t colour_text_base = 0xB8000;
constexpr uint64_t monochrome_text_base = 0xB0000;
constexpr uint16_t colour_crtc_index = 0x3D4;
constexpr uint16_t monochrome_crtc_index = 0x3B4;
// Either text buffer is a 32 KiB window of the legacy video range.
constexpr int32_t text_buffer_size = 0x8000;

constexpr uint16_t uart_transmit = 0;
constexpr uint16_t uart_line_status = 5;
constexpr uint8_t line_status_transmit_empty = 0x20;
// A UART that never reports an empty transmitter costs this many status
// reads per byte, after which the byte is written anyway.
constexpr uint32_t transmit_wait_reads = 65535;

constexpr uint8_t crtc_cursor_high = 0x0E;
constexpr uint8_t crtc_cursor_low = 0x0F;

void serial_putc(uint16_t port, uint8_t c)
{
    for (uint32_t reads = 1;; reads++) {
        if (hw::inb(port + uart_line_status) & line_status_transmit_empty)
            break;
        if (reads == transmit_wait_reads)
            break;
        hw::cpu_relax();
    }
    hw::outb(c, port + uart_transmit);
}

void serial_puts(const char *text)
{
    uint16_t port = static_cast<uint16_t>(early_serial_port());
    for (const char *p = text; *p != 0; p++) {
        if (*p == '\n')
            serial_putc(port, '\r');
        serial_putc(port, static_cast<uint8_t>(*p));
    }
}

uint8_t *text_cell(int32_t x, int32_t y)
{
    return hw::phys(text_screen_base + 2 * uint64_t(x + y * screen_columns));
}

void new_line(int32_t &y)
{
    if (y + 1 < screen_lines)
        y++;
    else
        screen_scroll();
}

void screen_puts(const char *text)
{
    screen_info &si = boot_params_ptr()->screen_info;
    // A position outside the screen is clamped to its last column and line,
    // so no character lands outside the text buffer.
    int32_t x = si.orig_x < screen_columns ? si.orig_x : screen_columns - 1;
    int32_t y = si.orig_y < screen_lines ? si.orig_y : screen_lines - 1;

    for (const char *p = text; *p != 0; p++) {
        if (*p == '\n') {
            x = 0;
            new_line(y);
            continue;
        }
        *text_cell(x, y) = static_cast<uint8_t>(*p);
        if (++x == screen_columns) {
            x = 0;
            new_line(y);
        }
    }

    si.orig_x = static_cast<uint8_t>(x);
    si.orig_y = static_cast<uint8_t>(y);

    uint32_t cell = uint32_t(x + y * screen_columns);
    hw::outb(crtc_cursor_high, crtc_index_port);
    hw::outb(static_cast<uint8_t>(cell >> 8), crtc_index_port + 1);
    hw::outb(crtc_cursor_low, crtc_index_port);
    hw::outb(static_cast<uint8_t>(cell), crtc_index_port + 1);
}

} // namespace

void screen_setup()
{
    const screen_info &si = boot_params_ptr()->screen_info;
    if (si.orig_video_mode == monochrome_mode) {
        text_screen_base = monochrome_text_base;
        crtc_index_port = monochrome_crtc_index;
    } else {
        text_screen_base = colour_text_base;
        crtc_index_port = colour_crtc_index;
    }
    screen_lines = si.orig_video_lines;
    screen_columns = si.orig_video_cols;
    // Geometry that does not fit the text buffer (no lines, no columns, or
    // more cells than the buffer holds) means no usable screen: the console
    // then leaves the screen and the cursor alone, as for an EFI start.
    if (screen_lines == 0 || screen_columns == 0 ||
        screen_lines * screen_columns * 2 > text_buffer_size) {
        screen_lines = 0;
        screen_columns = 0;
    }
}

void console_puts(const char *text)
{
    if (early_serial_port() != 0)
        serial_puts(text);
    if (screen_lines != 0 && screen_columns != 0)
        screen_puts(text);
}

void screen_scroll()
{
    uint8_t *base = hw::phys(text_screen_base);
    uint64_t line_bytes = 2 * uint64_t(screen_columns);
    uint64_t last_line = line_bytes * uint64_t(screen_lines - 1);
    memcpy(base, base + line_bytes, last_line);
    for (uint64_t offset = last_line; offset < last_line + line_bytes; offset += 2)
        base[offset] = ' ';
}

[[noreturn]] void fatal_error(const char *message)
{
    console_puts("\n\n");
    console_puts(message);
    console_puts("\n\n -- System halted");
    hw::halt_forever();
}

} // namespace boot
