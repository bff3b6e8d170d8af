#include "setup.h"

#include <stddef.h>

#include "bios_call.h"
#include "bios_memory.h"
#include "command_line.h"
#include "cpu_fitness.h"
#include "early_console.h"
#include "protected_mode.h"
#include "setup_console.h"
#include "setup_defs.h"
#include "setup_steps.h"
#include "video.h"

// The offsets the assembly uses.
static_assert(HDR_LOADFLAGS == offsetof(struct boot_params, hdr.loadflags));
static_assert(HDR_HEAP_END_PTR == offsetof(struct boot_params, hdr.heap_end_ptr));
static_assert(LOADFLAGS_CAN_USE_HEAP == CAN_USE_HEAP);

namespace {

// Tells the BIOS that the operating system will run in long mode.
void announce_long_mode()
{
    bios_registers regs;
    bios_registers_init(&regs);
    regs.ax = 0xEC00;
    regs.bx = 2;
    bios_call(0x15, &regs, nullptr);
}

bool debug_requested()
{
    uint32_t cmd_line = boot_params.hdr.cmd_line_ptr;
    // A command line out of reach counts as saying "debug".
    return cmd_line >= cmd_line_reach || find_option_flag(cmd_line, "debug") != 0;
}

} // namespace

void setup_main()
{
    copy_boot_header();
    early_console_setup();
    if (debug_requested())
        setup_puts("early console in setup code\n");
    set_heap_end();

    if (report_cpu_fitness() != 0) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    announce_long_mode();
    query_bios_memory();
    keyboard_settings();
    query_system_config();
    query_ist_info();
    video_mode_setup();
    enter_protected_mode();
}
