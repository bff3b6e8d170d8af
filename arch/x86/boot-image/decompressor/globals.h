// The four decompressor variables whose addresses the head relocates.
//
// The decompressor is linked at address 0 and runs wherever it was copied, so
// the few stored addresses it has are collected in global_address_table, which
// the head makes absolute once (it adds the run address to every entry). Code
// reaches these four variables only through the table; every other global is
// reached RIP-relative and needs no relocation.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

struct global_address_table_entries {
    uint64_t unused[3];              // zero: kept for the head's layout
    uint32_t *early_serial_port;     // I/O base of the early serial port, 0 = none
    boot_params **boot_params_ptr;   // the record decompress_kernel was given
    uint64_t *heap_end;              // heap_start + 32 KiB
    uint64_t *heap_start;            // start of the 32 KiB decompressor heap
};
static_assert(sizeof(global_address_table_entries) == 7 * 8);
static_assert(offsetof(global_address_table_entries, early_serial_port) == 0x18);
static_assert(offsetof(global_address_table_entries, boot_params_ptr) == 0x20);
static_assert(offsetof(global_address_table_entries, heap_end) == 0x28);
static_assert(offsetof(global_address_table_entries, heap_start) == 0x30);

// Mutable on purpose: the compiler must read the entries at run time, after
// the head has relocated them.
extern "C" global_address_table_entries global_address_table;

namespace boot {

inline uint32_t &early_serial_port() { return *global_address_table.early_serial_port; }
inline boot_params *&boot_params_ptr() { return *global_address_table.boot_params_ptr; }
inline uint64_t &heap_end() { return *global_address_table.heap_end; }
inline uint64_t &heap_start() { return *global_address_table.heap_start; }

// Points the table's entries at the variables of the image this code runs
// in, wherever that is: for a stop before the head has relocated the table
// (the kernel-area check, which runs in the image as loaded).
void address_table_at_run_address();

} // namespace boot
