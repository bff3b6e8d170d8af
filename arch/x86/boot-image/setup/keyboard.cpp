// The keyboard and the real-time clock for the video menu, each one BIOS call.
#include "video.h"

#include "bios_call.h"

constexpr uint32_t eflags_zero = 0x0040;

// A clock whose reads all fail this many times in a row counts as absent,
// and the wait as over. A working clock fails only while it updates, for
// about 2 ms in each second, far fewer reads than these (each costs port
// accesses to the clock chip, a microsecond or more).
constexpr uint32_t absent_clock_reads = 0x10000;

// One service with only AH set (and `flags` besides the preset carry flag);
// the registers it returns.
static bios_registers bios_service(uint8_t number, uint8_t ah, uint32_t flags = 0)
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = ah;
    in.eflags |= flags;
    bios_call(number, &in, &out);
    return out;
}

// The zero flag goes in set: a BIOS without the service, that sets only the
// carry flag and leaves the rest, then reads as holding no key rather than
// as holding one for ever. A BIOS with it sets or clears the flag itself.
bool key_waiting()
{
    return !(bios_service(0x16, 0x01, eflags_zero).eflags & eflags_zero);
}

uint8_t read_key()
{
    return bios_service(0x16, 0x00).al;
}

// The seconds of the clock in BCD (only their changes are counted), or -1
// when the BIOS answers with the carry flag: no reading (the clock updating,
// stopped, or no clock service at all).
int32_t rtc_seconds()
{
    bios_registers out = bios_service(0x1A, 0x02);
    return out.eflags & eflags_carry ? -1 : out.dh;
}

// A key's character code, or 0 at the 30th change of the clock's seconds,
// or 0 as soon as the clock counts as absent: a wait that no clock can end
// ends as its time-out would.
uint8_t read_key_timeout()
{
    int32_t t = rtc_seconds();
    uint32_t n = 30;
    uint32_t failed = t < 0 ? 1 : 0;
    for (;;) {
        if (key_waiting())
            return read_key();
        int32_t s = rtc_seconds();
        if (s < 0) {
            if (++failed == absent_clock_reads)
                return 0;
            continue;
        }
        failed = 0;
        if (t < 0) {
            t = s;   // the first reading
        } else if (s != t) {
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
