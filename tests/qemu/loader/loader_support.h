// What the loader's roads and its 32-bit UEFI firmware share with
// loader.cpp: port access, COM1 output, the stop on an error, the memory
// routines, and the string and option-parsing helpers.
#pragma once

#include <stdint.h>

uint8_t inb(uint16_t port);
void outb(uint8_t value, uint16_t port);
void put_byte(uint8_t byte);   // as it is
void putc(char c);             // "\n" as CR LF
void puts(const char *s);
void puthex(uint64_t value);
[[noreturn]] void fail(const char *message);
bool is_space(char c);
bool starts_with(const char *s, const char *prefix);
uint64_t parse_number(const char *&s);
uint32_t string_length(const char *s);

extern "C" {
void *memcpy(void *dest, const void *src, __SIZE_TYPE__ count);
void *memset(void *dest, int value, __SIZE_TYPE__ count);
}
