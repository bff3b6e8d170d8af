#include "fake_keyboard.h"

#include "fake_pc.h"

namespace fake {

namespace {

constexpr uint32_t eflags_zero = 0x0040;
constexpr uint32_t call_limit = 1u << 24;

uint8_t bcd(uint32_t value)
{
    return static_cast<uint8_t>((value / 10) << 4 | value % 10);
}

} // namespace

keyboard_clock::keyboard_clock()
{
    pc().bios[0x16] = [this](bios_registers &regs) {
        if (++calls == call_limit)
            throw polled_for_ever{};
        if (keyboard == answer::carry_alone) {
            regs.eflags |= 1;
            return;
        }
        if (regs.ah == 0x01) {
            bool ready = !keys.empty() && keys.front().at_second <= elapsed();
            regs.eflags = ready ? regs.eflags & ~eflags_zero : regs.eflags | eflags_zero;
            if (ready) {
                regs.al = keys.front().ascii;
                regs.ah = keys.front().scan;
            }
        } else if (regs.ah == 0x00) {
            if (keys.empty())
                throw no_more_keys{};
            if (keys.front().at_second > elapsed())
                clock_reads = keys.front().at_second * reads_per_second;
            regs.al = keys.front().ascii;
            regs.ah = keys.front().scan;
            keys.pop_front();
            keys_read++;
        }
    };
    pc().bios[0x1A] = [this](bios_registers &regs) {
        if (++calls == call_limit)
            throw polled_for_ever{};
        if (regs.ah != 0x02)
            return;
        bool updating = clock_reads % reads_per_second < updating_reads;
        clock_reads++;
        if (clock == answer::carry_alone || updating) {
            regs.eflags |= 1;
            return;
        }
        regs.dh = bcd((start_second + (clock_reads - 1) / reads_per_second) % 60);
        regs.eflags &= ~uint32_t(1);
    };
}

void keyboard_clock::type(const std::string &text, uint32_t at_second)
{
    for (char c : text)
        keys.push_back({static_cast<uint8_t>(c), 0, at_second});
}

} // namespace fake
