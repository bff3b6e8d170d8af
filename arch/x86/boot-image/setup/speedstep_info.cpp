#include "bios_call.h"
#include "setup.h"
#include "setup_steps.h"

void query_ist_info()
{
    bios_registers regs;
    bios_registers_init(&regs);
    regs.ax = 0xE980;      // SpeedStep: processor performance-state information
    regs.edx = 0x47534943; // "GSIC"
    bios_call(0x15, &regs, &regs);
    // As the BIOS left them, whatever the carry flag says.
    boot_params.ist_info.eax = regs.eax;
    boot_params.ist_info.ebx = regs.ebx;
    boot_params.ist_info.ecx = regs.ecx;
    boot_params.ist_info.edx = regs.edx;
}
