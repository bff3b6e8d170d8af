// The kernel's first high-level start routines, called by startup_64 on the
// kernel's own page tables and stack.
#include "kernel_string.h"
#include "setup.h"

extern "C" uint8_t __bss_start[], __bss_stop[];

// The BSS holds whatever the boot left in memory: the boot image moves only
// the file part of each segment. The stack and the page tables in use lie
// outside it.
static void clear_bss()
{
    memset(__bss_start, 0, static_cast<size_t>(__bss_stop - __bss_start));
}

extern "C" [[noreturn]] void x86_64_start_kernel(uint64_t real_mode_data)
{
    clear_bss();
    early_idt_install();
    copy_bootdata(real_mode_data);
    x86_64_start_reservations(real_mode_data);
}

extern "C" [[noreturn]] void x86_64_start_reservations(uint64_t real_mode_data)
{
    // A copy that reads version 0 came from a record that was not ready yet.
    if (boot_params.hdr.version == 0)
        copy_bootdata(real_mode_data);
    start_kernel();
}
