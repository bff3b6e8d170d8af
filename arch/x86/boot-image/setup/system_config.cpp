#include "bios_call.h"
#include "realmode_hw.h"
#include "segment_copy.h"
#include "setup.h"
#include "setup_steps.h"

int32_t query_system_config()
{
    bios_registers regs;
    bios_registers_init(&regs);
    regs.ah = 0xC0;   // return system configuration parameters
    bios_call(0x15, &regs, &regs);
    if (regs.eflags & eflags_carry)
        return -1;

    // ES:BX is the table; its first word is its length, which is copied too.
    hw::set_fs(regs.es);
    uint16_t length = hw::rdfs16(regs.bx);
    if (length > sizeof(boot_params.sys_desc_table))
        length = sizeof(boot_params.sys_desc_table);
    copy_from_fs_segment(boot_params.sys_desc_table, regs.bx, length);
    return 0;
}
