// What the loader's roads share with loader.cpp: port access, COM1 output,
// the stop on an error, and the string and option-parsing helpers.
#pragma once

#include <stdint.h>

uint8_t inb(uint16_t port);
void outb(uint8_t value, uint16_t port);
void puts(const char *s);
void puthex(uint64_t value);
[[noreturn]] void fail(const char *message);
bool is_space(char c);
bool starts_with(const char *s, const char *prefix);
uint64_t parse_number(const char *&s);
uint32_t string_length(const char *s);
