// A fake PC with a video BIOS, a keyboard and a clock, and the video step's
// state as the setup starts it (everything zero, the driver table as built).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fake_keyboard.h>
#include <fake_pc.h>
#include <fake_video_bios.h>

namespace video_test {

// Heap as setup_main leaves it for a loader with heap support: from setup
// end (0x4000 in the fake) up to here.
constexpr uint32_t heap_end = 0x9000;

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override;
    // A PC whose video BIOS is of `kind`, in mode 3 (or `mode`).
    void boot(fake::adapter kind = fake::adapter::vga, uint8_t mode = 3);

    std::string screen_text() const { return fake::pc().teletype; }
    // The teletype output since the last call.
    std::string new_text();

    std::unique_ptr<fake::video_bios> bios;
    std::unique_ptr<fake::keyboard_clock> keys;

private:
    size_t text_seen_ = 0;
};

} // namespace video_test
