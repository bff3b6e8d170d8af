/*
 * Puts the decompressor's globals and the fake machine back to zero for a test, and maps host
 * memory at addresses the test picks or that stay below a limit. Mappings without a fixed address
 * draw slots from one process-wide counter that only moves up. A mapping that fails throws nothing
 * and leaves the data pointer null, so callers check ok() first. The screen helpers work on the
 * fake's video array, at an offset from the address where that array starts.
 */
#include "test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "decompressor/console.h"
#include "decompressor/globals.h"
#include "decompressor/heap.h"
#include "fake_machine.h"

namespace test {

void reset_decompressor_state()
{
    fake::reset_machine();
    boot::early_serial_port() = 0;
    boot::boot_params_ptr() = nullptr;
    boot::heap_start() = 0;
    boot::heap_end() = 0;
    boot::heap_next = 0;
    boot::heap_live_count = 0;
    boot::text_screen_base = 0;
    boot::crtc_index_port = 0;
    boot::screen_lines = 0;
    boot::screen_columns = 0;
}

namespace {

void *map_exact(uint64_t address, uint64_t size)
{
    // With NOREPLACE an occupied range makes the call fail, where plain MAP_FIXED would silently
    // replace whatever is mapped there.
    void *p = mmap(reinterpret_cast<void *>(address), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    if (reinterpret_cast<uint64_t>(p) != address) {   // kernels without FIXED_NOREPLACE
        munmap(p, size);
        return nullptr;
    }
    return p;
}

// Successive mappings take successive 64 GiB slots from 4 GiB up.
std::atomic<uint64_t> next_slot{0x100000000};
constexpr uint64_t slot_size = 0x1000000000;
constexpr uint64_t highest_address = 0x3FFFFFFFFFFF;

} // namespace

low_memory::low_memory(uint64_t size, uint64_t alignment) : size_(size)
{
    map_size_ = size + alignment;
    for (int tries = 0; tries < 64 && map_ == nullptr; tries++) {
        uint64_t slot = next_slot.fetch_add(slot_size);
        if (slot + map_size_ > highest_address)
            break;
        map_ = map_exact(slot, map_size_);
    }
    if (map_ != nullptr) {
        // Rounds up to the alignment, which must be a power of two: 0x100001000 with 0x200000
        // gives 0x100200000. The extra `alignment` bytes mapped keep `size` bytes available after
        // the rounding.
        uint64_t start = (reinterpret_cast<uint64_t>(map_) + alignment - 1) & ~(alignment - 1);
        data_ = reinterpret_cast<uint8_t *>(start);
    }
}

low_memory::low_memory(uint64_t size, at_address at) : size_(size)
{
    map_size_ = size;
    map_ = map_exact(at.address, size);
    data_ = static_cast<uint8_t *>(map_);
}

low_memory::~low_memory()
{
    if (map_ != nullptr)
        munmap(map_, map_size_);
}

guarded_heap::guarded_heap() : memory_(boot::heap_size + 0x1000, 0x1000)
{
    // mprotect needs a page-aligned address, hence the 0x1000 alignment asked for above.
    if (memory_.ok())
        mprotect(memory_.data() + boot::heap_size, 0x1000, PROT_NONE);
}

void set_cmd_line(boot_params &bp, const char *text)
{
    uint64_t address = reinterpret_cast<uintptr_t>(text);
    // Only the address is stored, so `text` must outlive the record's use.
    bp.hdr.cmd_line_ptr = static_cast<uint32_t>(address);
    bp.ext_cmd_line_ptr = static_cast<uint32_t>(address >> 32);
}

void blank_text_screen(boot_params &bp)
{
    bp.screen_info.orig_video_mode = 3;
    bp.screen_info.orig_video_cols = 80;
    bp.screen_info.orig_video_lines = 25;
    uint8_t *cells = fake::legacy_video() + (0xB8000 - fake::legacy_video_start);
    for (int i = 0; i < 80 * 25; i++) {
        cells[2 * i] = ' ';
        cells[2 * i + 1] = 0x07;
    }
}

bool halts(const std::function<void()> &code)
{
    try {
        code();
    } catch (const fake::halted &) {
        return true;
    }
    return false;
}

std::string screen_line(uint64_t base, int32_t columns, int32_t line)
{
    std::string text;
    const uint8_t *cells = fake::legacy_video() + (base - fake::legacy_video_start);
    for (int32_t x = 0; x < columns; x++)
        text.push_back(static_cast<char>(cells[2 * (line * columns + x)]));
    return text;
}

} // namespace test
