/*
 * Moves blocks between the setup segment and the segment in FS, or within the setup segment. The
 * setup's side goes through load32 and store32, the other through the hw accessors, so FS must be
 * loaded before either far copy.
 */
#include "segment_copy.h"

#include "realmode_hw.h"

namespace {

// Built byte by byte, lowest address first, so the pointer needs no alignment and the order
// matches the processor's: 78 56 34 12 gives 0x12345678.
uint32_t load32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t *p, uint32_t value)
{
    for (uint32_t i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

void setup_memcpy(void *destination, const void *source, uint16_t count)
{
    uint8_t *d = static_cast<uint8_t *>(destination);
    const uint8_t *s = static_cast<const uint8_t *>(source);
    uint16_t words = count / 4;
    for (uint16_t i = 0; i < words; i++, d += 4, s += 4)
        store32(d, load32(s));
    for (uint16_t i = 0; i < count % 4; i++)
        *d++ = *s++;
}

void copy_from_fs_segment(void *destination, uint16_t source, uint16_t count)
{
    uint8_t *d = static_cast<uint8_t *>(destination);
    uint16_t words = count / 4;
    for (uint16_t i = 0; i < words; i++, d += 4, source += 4)
        store32(d, hw::rdfs32(source));
    // A count of 7 leaves three bytes here, after one double word.
    for (uint16_t i = 0; i < count % 4; i++)
        *d++ = hw::rdfs8(source++);
}

void copy_to_fs_segment(uint16_t destination, const void *source, uint16_t count)
{
    const uint8_t *s = static_cast<const uint8_t *>(source);
    uint16_t words = count / 4;
    for (uint16_t i = 0; i < words; i++, s += 4, destination += 4)
        hw::wrfs32(load32(s), destination);
    for (uint16_t i = 0; i < count % 4; i++)
        hw::wrfs8(*s++, destination++);
}
