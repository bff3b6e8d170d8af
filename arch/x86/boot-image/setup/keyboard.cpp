// The keyboard and the real-time clock for the video menu, each one BIOS call.
#include "video.h"

#include "bios_call.h"

constexpr uint32_t eflags_zero = 0x0040;

bool key_waiting()
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = 0x01;
    bios_call(0x16, &in, &out);
    return !(out.eflags & eflags_zero);
}

uint8_t read_key()
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = 0x00;
    bios_call(0x16, &in, &out);
    return out.al;
}

// The seconds of the clock in BCD; only their changes are counted.
uint8_t rtc_seconds()
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = 0x02;
    bios_call(0x1A, &in, &out);
    return out.dh;
}

// A key's character code, or 0 at the 30th change of the clock's seconds.
uint8_t read_key_timeout()
{
    uint8_t t = rtc_seconds();
    uint32_t n = 30;
    for (;;) {
        if (key_waiting())
            return read_key();
        uint8_t s = rtc_seconds();
        if (s != t) {
            t = s;
            n--;
            if (n == 0)
                return 0;
        }
    }
}

void drain_keyboard()
{
    while (key_waiting())
        read_key();
}
