// The setup heap: from setup end up to setup_heap_end, below the stack.
// Nothing is freed; the video set-up starts it over.
#pragma once

#include <stdint.h>

extern "C" {
// Offsets in the setup segment: the next free byte, and one past the last
// usable one.
extern uint32_t setup_heap_next;
extern uint32_t setup_heap_end;
}

// Whether `size` more bytes fit.
bool setup_heap_has_room(uint32_t size);
// `size` bytes at the next multiple of `alignment` (a power of two), or null
// when they do not fit.
void *setup_heap_alloc(uint32_t size, uint32_t alignment);
