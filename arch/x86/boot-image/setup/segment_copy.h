// Byte copies between the setup segment and another segment: double words,
// then the 0-3 bytes left, in ascending order.
#pragma once

#include <stdint.h>

// DS:source to ES:destination (ES is the setup segment too).
void setup_memcpy(void *destination, const void *source, uint16_t count);
// FS:source to DS:destination.
void copy_from_fs_segment(void *destination, uint16_t source, uint16_t count);
// DS:source to FS:destination.
void copy_to_fs_segment(uint16_t destination, const void *source, uint16_t count);
