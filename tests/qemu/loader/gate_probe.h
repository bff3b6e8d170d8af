// The call-gate probe: the image's efi_call_gate32, driven from long mode
// with chosen argument words, calls a 32-bit function of the loader that
// returns its first argument as the status. Read by gate_probe_64.S; keep
// the offsets there in step.
#pragma once

#include <stdint.h>

#include "efi32_firmware.h"

struct __attribute__((packed)) gate_probe_row {
    uint64_t words[5];   // the gate's five argument words; the first is the status
    uint64_t result;     // what the gate returned
    uint64_t kept;       // 1 when R12-R15, DS and SS survived the call
};
static_assert(sizeof(gate_probe_row) == 56);

constexpr unsigned GATE_PROBE_ROWS = 6;

struct __attribute__((packed)) gate_probe {
    uint32_t gate;       // run address of efi_call_gate32
    uint32_t function;   // the 32-bit function each row calls
    uint32_t report;     // the 32-bit function called last, with the record
    uint32_t count;      // rows still to call
    gate_probe_row rows[GATE_PROBE_ROWS];
};
static_assert(sizeof(gate_probe) == 16 + 56 * GATE_PROBE_ROWS);

// The probe for the image loaded at `load`: the loader's GDT stored as the
// firmware's in the image's efi_firmware_gdt, and the control registers of
// the firmware's `paging` mode in its efi_firmware_paging (paging is off
// again on return), the rows filled. Run it with gate_probe_64 in long mode;
// its report ends QEMU.
gate_probe *gate_probe_prepare(uint32_t load, uint32_t gate_offset, uint32_t firmware_gdt_offset,
                               uint32_t firmware_paging_offset, efi32_paging paging);

extern "C" void gate_probe_64();
