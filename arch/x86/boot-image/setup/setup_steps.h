// The steps of setup_main that are the setup's own (the processor, memory,
// video and A20 steps have headers of their own).
#pragma once

#include <stdint.h>

// The setup header into boot_params.hdr, and the old command-line words
// for a loader that left cmd_line_ptr at 0.
void copy_boot_header();
// The heap's end from the loader's heap_end_ptr, below the stack; a loader
// without heap support gets a warning and no heap.
void set_heap_end();
// Shift flags into kbd_status, then the fastest typematic rate.
void keyboard_settings();
// The BIOS's configuration table (its first 16 bytes) into sys_desc_table:
// 0, or -1 when the BIOS reports failure.
int32_t query_system_config();
// The SpeedStep BIOS's registers into ist_info.
void query_ist_info();
