// Opening address line 20, so that addresses above 1 MiB stop wrapping: the
// BIOS, the 8042 keyboard controller and the fast gate of port 0x92, tested
// after each method.
#pragma once

#include <stdint.h>

constexpr uint32_t a20_short_probe = 32;
constexpr uint32_t a20_long_probe = 0x200000;
constexpr uint32_t a20_attempts = 255;

// 0 when A20 is open, -1 when every attempt failed. Interrupts must be off.
int32_t open_a20_gate();
// Whether A20 is open, after at most `iterations` tries of the wrap test.
bool a20_probe(uint32_t iterations);
// 0 when the 8042's input buffer is empty; -1 without a controller or
// when it stays busy.
int32_t drain_keyboard_controller();
