// The decompressor's console: the early serial port and the VGA text screen
// that the real-mode setup or the boot loader left, and the error stop.
#pragma once

#include <stdint.h>

namespace boot {

// Screen state, set once by screen_setup.
extern uint64_t text_screen_base;   // 0xB8000 colour, 0xB0000 monochrome
extern uint16_t crtc_index_port;    // 0x3D4 or 0x3B4; data at the next port
extern int32_t screen_lines;        // 0 when there is no usable screen
extern int32_t screen_columns;

void screen_setup();
void console_puts(const char *text);
void screen_scroll();
[[noreturn]] void fatal_error(const char *message);

} // namespace boot
