// COM1 output of the QEMU test loader, shared by the loader and its 32-bit
// UEFI firmware.
#pragma once

#include <stdint.h>

void put_byte(uint8_t byte);   // as it is
void putc(char c);             // "\n" as CR LF
void puts(const char *s);
void puthex(uint64_t value);
[[noreturn]] void fail(const char *message);

extern "C" {
void *memcpy(void *dest, const void *src, __SIZE_TYPE__ count);
void *memset(void *dest, int value, __SIZE_TYPE__ count);
}
