/*
 * Puts the fake PC and the setup's globals back to a known start, then gives a test its fakes and
 * the text printed since it last looked; SetUp has to run before boot, since it resets the machine
 * on which the new fakes work.
 */
#include "video_test_support.h"

#include <cstring>

#include <setup/setup.h>
#include <setup/setup_heap.h>
#include <setup/video.h>

namespace video_test {

namespace {

// The table as the setup's initialised data holds it at entry.
struct initial_table {
    video_driver drivers[video_driver_count];
    initial_table() { std::memcpy(drivers, video_drivers, sizeof drivers); }
};
// Copied at program start, before a test can change the table.
const initial_table initial;

} // namespace

void VideoTest::SetUp()
{
    fake::reset_pc();
    setup_heap_end = heap_end;
    std::memset(&boot_params, 0, sizeof boot_params);
    std::memcpy(video_drivers, initial.drivers, sizeof video_drivers);
    adapter_class = 0;
    override_cols = 0;
    override_rows = 0;
    restore_needed = 0;
    text_buffer_segment = 0;
    probe_done[0] = probe_done[1] = 0;
    saved_screen = {};
    // Goes back with the cleared teletype; substr throws when the mark lies past the end.
    text_seen_ = 0;
}

void VideoTest::boot(fake::adapter kind, uint8_t mode)
{
    bios = std::make_unique<fake::video_bios>(kind);
    bios->setup_buffers = {{vbe_info_buffer, sizeof vbe_info_buffer}, {vbe_mode_buffer, sizeof vbe_mode_buffer}};
    if (mode != 3)
        bios->enter_mode(mode);
    keys = std::make_unique<fake::keyboard_clock>();
}

std::string VideoTest::new_text()
{
    std::string text = fake::pc().teletype.substr(text_seen_);
    text_seen_ = fake::pc().teletype.size();
    return text;
}

} // namespace video_test
