// Byte-wise memory routines for the kernel's start. They run once on a few
// pages, so plain loops serve; -fno-tree-loop-distribute-patterns keeps the
// compiler from turning them back into calls to themselves.
#include "kernel_string.h"

#include <stdint.h>

extern "C" void *memcpy(void *dest, const void *src, size_t count)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < count; i++)
        d[i] = s[i];
    return dest;
}

extern "C" void *memset(void *dest, int value, size_t count)
{
    uint8_t *d = static_cast<uint8_t *>(dest);
    for (size_t i = 0; i < count; i++)
        d[i] = static_cast<uint8_t>(value);
    return dest;
}
