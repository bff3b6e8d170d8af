// The fake PC behind the real-mode setup's primitives (setup/realmode_hw.h)
// and bios_call: absolute memory below 1 MiB + 64 KiB with the A20 wrap, the
// segment registers, a BIOS whose services the tests script per interrupt,
// CPUID, EFLAGS, MSRs, CR0 and the FPU. Ports go to the bus of
// fake_machine.h, where the UART and other devices attach.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <setup/bios_call.h>
#include <setup/realmode_hw.h>

#include "fake_machine.h"

namespace fake {

// FFFF:FFFF is the highest real-mode address.
constexpr uint32_t pc_memory_size = 0x110000;
// DS (= CS = ES = SS) of the setup under test.
constexpr uint16_t setup_segment = 0x1000;

using bios_service = std::function<void(bios_registers &regs)>;

struct bios_call_record {
    uint8_t number;
    bios_registers in;
};

struct msr_write {
    uint32_t msr;
    uint64_t value;
    bool operator==(const msr_write &) const = default;
};

struct pc_state {
    // Linear memory. Reads and writes through FS and GS wrap bit 20 away
    // while the A20 gate is closed (0x100200 reaches 0x200).
    uint8_t memory[pc_memory_size];
    bool a20_open = true;

    uint16_t fs = 0;
    uint16_t gs = 0;
    uint16_t stack_pointer = 0xFFF0;
    bool interrupts_enabled = true;

    // INT n runs bios[n] on the register image when set; unset services
    // leave every register as it was (the preset carry flag reads as failure).
    bios_service bios[256];
    std::vector<bios_call_record> bios_log;
    std::string teletype;   // every AL given to INT 10h AH=0Eh

    std::map<uint32_t, hw::cpuid_result> cpuid;   // missing leaves read as 0
    uint32_t eflags = 0x0002;
    uint32_t eflags_changeable = 0x240000;        // AC and ID: a 486 or later with CPUID
    std::map<uint32_t, uint64_t> msrs;
    std::vector<msr_write> msr_writes;
    // Runs after each write: a processor whose CPUID answers follow an MSR.
    std::function<void(uint32_t msr, uint64_t value)> on_wrmsr;
    uint32_t cr0 = 0x00000010;
    bool fpu_present = true;

    // The setup's layout and its way out of real mode.
    uint16_t setup_end = 0x4000;
    std::vector<uint32_t> far_calls;   // segment:offset pairs called
    uint8_t idtr[6] = {};
    uint8_t gdtr[6] = {};
    bool gdtr_loaded = false;
    struct {
        bool entered = false;
        uint32_t entry = 0;
        uint32_t boot_params = 0;
        bool interrupts_enabled = false;
    } pm32;
};

pc_state &pc();
// Fresh PC and fresh port bus (reset_machine).
void reset_pc();

// Linear address after the A20 gate.
uint32_t a20_linear(uint32_t linear);
// The setup segment's bytes (DS:0 onward) inside pc().memory.
uint8_t *setup_segment_memory();

// Puts `text` with its NUL at linear address `address`.
void put_string(uint32_t address, const char *text);

} // namespace fake
