#include "bios_call.h"

#include "realmode_hw.h"

void bios_registers_init(bios_registers *regs)
{
    // Byte by byte: a struct assignment could become a memset call.
    uint8_t *bytes = reinterpret_cast<uint8_t *>(regs);
    for (uint32_t i = 0; i < sizeof(*regs); i++)
        bytes[i] = 0;
    regs->eflags = eflags_carry;
    regs->ds = hw::ds();
    regs->es = hw::ds();
    regs->fs = hw::fs();
    regs->gs = hw::gs();
}
