// The C names of the memory routines, for the machine build only: zlib and
// the compiler's own block copies and fills call them. Host builds keep the
// C library's.
#include <stddef.h>

#include "string_routines.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t count)
{
    return boot::memcpy(destination, source, count);
}

void *memset(void *destination, int value, size_t count)
{
    return boot::memset(destination, value, count);
}

int memcmp(const void *a, const void *b, size_t count)
{
    return boot::memcmp(a, b, count);
}

size_t strlen(const char *s)
{
    return boot::strlen(s);
}

} // extern "C"
