#include "bios_call.h"
#include "setup.h"
#include "setup_steps.h"

void keyboard_settings()
{
    bios_registers regs;
    bios_registers_init(&regs);
    regs.ah = 0x02;   // read shift-flag byte
    bios_call(0x16, &regs, &regs);
    boot_params.kbd_status = regs.al;

    bios_registers_init(&regs);
    regs.ax = 0x0305; // typematic rate and delay: BX = 0, 30/s after 250 ms
    bios_call(0x16, &regs, nullptr);
}
