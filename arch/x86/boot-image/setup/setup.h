// What the setup's steps share: the record they fill, the early serial port
// and the layout of the setup segment.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

// The setup's record, in its zero-initialised data; enter_protected_mode
// hands its linear address to the decompressor.
extern struct boot_params boot_params;

extern "C" {
// I/O base of the early serial console; 0: none. Written only by
// serial_port_init.
extern uint32_t early_serial_port;
}

// Setup end: the first offset past the zero-initialised data, where the
// heap begins (a symbol of setup.ld; the fake PC's on the host).
#if defined(BOOT_HOST)
uint16_t setup_end_offset();
#else
extern "C" uint8_t setup_end[];
inline uint16_t setup_end_offset()
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(setup_end));
}
#endif

extern "C" [[noreturn]] void setup_main();
