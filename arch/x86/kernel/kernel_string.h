// Memory routines of the kernel; the compiler may also call them itself for
// copies and fills of records. Host builds use the C library's.
#pragma once

#include <stddef.h>

#if defined(BOOT_HOST)
#include <string.h>
#else
extern "C" {
void *memcpy(void *dest, const void *src, size_t count);
void *memset(void *dest, int value, size_t count);
}
#endif
