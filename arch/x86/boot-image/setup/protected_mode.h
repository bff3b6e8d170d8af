// The last step of the setup: from real mode into 32-bit protected mode at
// hdr.code32_start, with ESI = the linear address of the setup's record.
#pragma once

#include <stdint.h>

// Flat code (0x10) and data (0x18) descriptors and a task-state segment
// (0x20), the selectors the decompressor's 32-bit start relies on.
constexpr uint32_t pm_descriptor_count = 5;
extern const uint8_t pm_descriptor_table[pm_descriptor_count][8];

[[noreturn]] void enter_protected_mode();

extern "C" {
// EAX = the 32-bit entry, EDX = the record's linear address: sets PE and
// jumps through pm32_landing, which loads the data selectors, makes ESP
// linear and clears the other registers.
[[noreturn]] void jump_to_pm32(uint32_t entry, uint32_t boot_params_linear);
}
