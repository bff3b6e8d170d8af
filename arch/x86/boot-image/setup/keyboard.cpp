// The keyboard and the real-time clock for the video menu, each one BIOS call.
#include "video.h"

#include "bios_call.h"

constexpr uint32_t eflags_zero = 0x0040;

// One service with only AH set; the registers it returns.
static bios_registers bios_service(uint8_t number, uint8_t ah)
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = ah;
    bios_call(number, &in, &out);
    return out;
}

bool key_waiting()
{
    return !(bios_service(0x16, 0x01).eflags & eflags_zero);
}

uint8_t read_key()
{
    return bios_service(0x16, 0x00).al;
}

// The seconds of the clock in BCD; only their changes are counted.
uint8_t rtc_seconds()
{
    return bios_service(0x1A, 0x02).dh;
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
