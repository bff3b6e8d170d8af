// The video menu: the prompt with its 30-second wait, the list of modes with
// their keys, and the typed entry.
#include "video.h"

#include "setup_console.h"
#include "setup_printf.h"

// "scan" read as a number of base 36 digits folded into hexadecimal places.
constexpr uint32_t scan_request = 0x1CCB7;

uint16_t interactive_mode_choice()
{
    setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Keys typed before the prompt appeared must not answer it.
    drain_keyboard();

    for (;;) {
        uint8_t c = read_key_timeout();
        if (c == 0 || c == ' ')
            return vmode_current;
        if (c == 13)
            break;
        setup_putchar(7);   // bell, and a fresh wait
    }

    for (;;) {
        list_video_modes();
        setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        uint32_t value;
        // An empty entry keeps the present mode; apply_video_mode accepts vmode_current without
        // touching the display.
        if (read_mode_entry(&value) == 0)
            return vmode_current;
        if (value != scan_request)
            return static_cast<uint16_t>(value);
        // The loop then prints the list again with whatever the scan added. Repeating the request
        // only reprints it, since each level is probed once.
        probe_video_drivers(1);
    }
}

void list_video_modes()
{
    int32_t total = 0;
    for (uint32_t d = 0; d < video_driver_count; d++)
        total += video_drivers[d].mode_count;
    int32_t per_line = total >= 20 ? 3 : 1;

    for (int32_t i = 0; i < per_line; i++)
        setup_puts("Mode: Resolution:  Type: ");
    setup_putchar('\n');

    char key = '0';
    int32_t on_line = 0;
    for (uint32_t d = 0; d < video_driver_count; d++) {
        const video_driver &driver = video_drivers[d];
        for (int32_t i = 0; i < driver.mode_count; i++) {
            const video_mode_entry &entry = driver.modes[i];
            if (entry.cols == 0 || entry.rows == 0)
                continue;
            // An entry without an ID shows its size as the number to type: 25 rows of 80 columns
            // give 25 * 256 + 80 = 0x1950, which apply_video_mode matches as well.
            uint32_t shown = entry.id ? entry.id : uint32_t(entry.rows * 256 + entry.cols);
            char rows[12];
            // Rows become text first so that %-7s can pad them on the right and keep the driver
            // names aligned.
            setup_sprintf(rows, "%d", uint32_t(entry.rows));
            setup_printf("%c %03X %4dx%-7s %-6s", uint32_t(uint8_t(key)), shown, uint32_t(entry.cols), rows,
                         driver.name);
            if (++on_line == per_line) {
                setup_putchar('\n');
                on_line = 0;
            }
            // Keys run 0-9, then a-z, then blank from the 37th mode on. They must advance once per
            // printed mode, because read_mode_entry turns 'a' into 10 and apply_video_mode takes
            // that as the position.
            if (key == '9')
                key = 'a';
            else if (key == 'z' || key == ' ')
                key = ' ';
            else
                key++;
        }
    }
    if (on_line)
        setup_putchar('\n');
}

static bool is_letter_or_digit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int32_t read_mode_entry(uint32_t *value)
{
    char entry[4];
    int32_t length = 0;
    for (;;) {
        uint8_t c = read_key();
        if (c == 8) {
            if (length > 0) {
                setup_puts("\b \b");
                length--;
            }
        } else if (is_letter_or_digit(c) && length < 4) {
            entry[length++] = static_cast<char>(c);
            setup_putchar(c);
        } else if (c == 13) {
            setup_putchar('\n');
            break;
        }
    }

    // Each character a digit of one hexadecimal place: '0'-'9' and 'a'-'z' (10-35).
    uint32_t v = 0;
    for (int32_t i = 0; i < length; i++) {
        // Setting bit 0x20 turns capitals into small letters and leaves the digits 0x30-0x39
        // unchanged.
        uint8_t c = uint8_t(entry[i]) | 0x20;
        uint32_t digit = c <= '9' ? uint32_t(c - '0') : uint32_t(c - 'a' + 10);
        // Digits above 15 carry into the next place: "scan" is 28, 12, 10, 23, so 0x1C000 + 0xC00
        // + 0xA0 + 0x17 = 0x1CCB7, while "f00" is plain 0xF00.
        v = v * 16 + digit;
    }
    *value = v;
    return length;
}
