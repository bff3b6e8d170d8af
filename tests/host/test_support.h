// Shared pieces of the decompressor's host tests: a clean decompressor
// state (as after the head cleared the BSS), memory at the low addresses the
// decompressor requires, and a way to run code until it halts.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include <asm/bootparam.h>

namespace test {

// Zeroes every decompressor global and resets the fake machine.
void reset_decompressor_state();

// An anonymous mapping below 2^46 (the host's own heap and stack lie above),
// optionally at an exact address; its start is aligned to `alignment`.
class low_memory {
public:
    struct at_address {
        uint64_t address;
    };
    explicit low_memory(uint64_t size, uint64_t alignment = 0x200000);
    low_memory(uint64_t size, at_address at);
    ~low_memory();
    low_memory(const low_memory &) = delete;
    low_memory &operator=(const low_memory &) = delete;

    bool ok() const { return data_ != nullptr; }
    uint8_t *data() const { return data_; }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }
    uint64_t size() const { return size_; }

private:
    void *map_ = nullptr;
    uint64_t map_size_ = 0;
    uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
};

// The decompressor's 32 KiB heap with an inaccessible page right after it,
// so any use past its end faults.
class guarded_heap {
public:
    guarded_heap();
    uint8_t *start() const { return memory_.data(); }

private:
    low_memory memory_;
};

// Points the record's command-line fields (both halves) at `text`.
void set_cmd_line(boot_params &bp, const char *text);

// An 80x25 colour text screen in the record, its cells blank (grey on black).
void blank_text_screen(boot_params &bp);

// Runs `code`; true when it ended in hw::halt_forever.
bool halts(const std::function<void()> &code);

// The character bytes of one line of the text screen at `base`.
std::string screen_line(uint64_t base, int32_t columns, int32_t line);

} // namespace test
