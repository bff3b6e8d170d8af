// The keyboard BIOS (INT 16h AH=00h and 01h) and the real-time clock's time
// (INT 1Ah AH=02h) for the fake PC. Time is counted in clock reads: the
// seconds advance once every `reads_per_second` reads, and a scripted key
// arrives once its second has come. Reading a key that is not there yet
// waits for it, as the BIOS does, by moving the clock on.
//
// Either service may instead answer as a BIOS without it does: qboot sets
// the carry flag and leaves every other flag and register as it came in.
// The clock may also fail its first reads of each second, as one does while
// it updates.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

namespace fake {

struct scripted_key {
    uint8_t ascii;          // 0 for cursor and function keys
    uint8_t scan = 0;
    uint32_t at_second = 0; // seconds after the start of the script
};

enum class answer {
    service,       // as a BIOS that has the service
    carry_alone,   // the carry flag set, nothing else changed
};

struct keyboard_clock {
    // Installs INT 16h and INT 1Ah on fake::pc().
    keyboard_clock();

    answer keyboard = answer::service;
    answer clock = answer::service;
    uint32_t updating_reads = 0;   // reads of each second that fail (carry set)

    std::deque<scripted_key> keys;
    uint32_t reads_per_second = 4;
    uint8_t start_second = 55;   // the clock's seconds at the start (binary)
    uint32_t clock_reads = 0;
    uint32_t keys_read = 0;

    uint32_t elapsed() const { return clock_reads / reads_per_second; }
    // Types `text` at once, one key per character ('\r' for Enter, '\b' for backspace).
    void type(const std::string &text, uint32_t at_second = 0);

    // Thrown when the code reads a key that the script does not hold: on
    // the machine it would wait for ever.
    struct no_more_keys {};
    // Thrown at the 2^24th call of either service: code that would poll
    // them for ever fails instead of hanging the test.
    struct polled_for_ever {};
    uint32_t calls = 0;
};

} // namespace fake
