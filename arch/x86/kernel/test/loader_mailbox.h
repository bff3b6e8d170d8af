// A few words at a fixed low physical address through which the QEMU test
// loader tells the test kernel when it jumped (for timing the boot). Other
// loaders leave whatever the memory held, hence the magic.
#pragma once

#include <stdint.h>

constexpr uint64_t LOADER_MAILBOX_ADDRESS = 0x7000;
constexpr uint64_t LOADER_MAILBOX_MAGIC = 0x31524c444e525654ull;   // "TVRNDLR1"

struct __attribute__((packed)) loader_mailbox {
    uint64_t magic;
    uint64_t tsc_at_jump;     // read just before the jump into the image or kernel
};
static_assert(sizeof(loader_mailbox) == 16);
