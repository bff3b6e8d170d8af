// Storage of the relocated variables and the table that points at them.
// The variables are zero-initialised BSS like every other global; the table
// is the decompressor's only initialised data that holds addresses.
#include "globals.h"

namespace boot::relocated {

uint32_t early_serial_port;
boot_params *boot_params_ptr;
uint64_t heap_end;
uint64_t heap_start;

} // namespace boot::relocated

extern "C" {

constinit global_address_table_entries global_address_table
    __attribute__((section(".data.global_address_table"), used)) = {
        {0, 0, 0},
        &boot::relocated::early_serial_port,
        &boot::relocated::boot_params_ptr,
        &boot::relocated::heap_end,
        &boot::relocated::heap_start,
};

} // extern "C"


namespace boot {

// Each address is taken RIP-relative, so it is the variable's run address.
void address_table_at_run_address()
{
    global_address_table.early_serial_port = &relocated::early_serial_port;
    global_address_table.boot_params_ptr = &relocated::boot_params_ptr;
    global_address_table.heap_end = &relocated::heap_end;
    global_address_table.heap_start = &relocated::heap_start;
}

} // namespace boot
