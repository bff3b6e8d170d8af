// Memory and string routines of the decompressor and the EFI stub, which run
// without any run-time library. They live in namespace boot so that host test
// binaries keep the C library's routines of the same names.
#pragma once

#include <stdint.h>

namespace boot {

// Copies upward: count / 8 eight-byte words, then the count % 8 tail bytes.
// Also correct for overlapping ranges with the destination below the source.
void *memcpy(void *destination, const void *source, uint64_t count);
// Fills one byte at a time.
void *memset(void *destination, int value, uint64_t count);
// 0 when the bytes agree, 1 otherwise (no order).
int memcmp(const void *a, const void *b, uint64_t count);
// -1, 0 or 1 over at most count positions, bytes compared unsigned.
int strncmp(const char *a, const char *b, uint64_t count);
uint64_t strlen(const char *s);
// First place of pattern in text, the text itself for an empty pattern, or null.
const char *strstr(const char *text, const char *pattern);

} // namespace boot
