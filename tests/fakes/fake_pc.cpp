/*
 * Implements the real-mode primitives on one global pc_state. FS and GS accesses go through
 * far_byte, which applies segmentation and the A20 gate, while word ports split into the byte
 * accesses of the port bus. bios_call logs the registers, then runs whatever service a test or
 * another fake has put in the table. Leaving real mode ends in an exception, after the state at
 * that moment has been saved. Because reset_pc empties the service table and the bus, fakes that
 * hook into either must be constructed after it.
 */
#include "fake_pc.h"

#include <setup/protected_mode.h>
#include <setup/setup.h>
#include <setup/setup_heap.h>

#include <cstring>
#include <new>

namespace fake {

namespace {

pc_state state;

uint8_t &far_byte(uint16_t segment, uint16_t offset)
{
    // The highest address, FFFF:FFFF, is 0xFFFF0 + 0xFFFF = 0x10FFEF, still inside the array; with
    // A20 closed it becomes 0xFFEF.
    return state.memory[a20_linear(uint32_t(segment) * 16 + offset)];
}

template <typename T>
T far_read(uint16_t segment, uint16_t offset)
{
    T value = 0;
    // The cast wraps the offset within the segment: a 16-bit read at offset 0xFFFF takes its high
    // byte from offset 0, not from the next segment.
    for (uint32_t i = 0; i < sizeof(T); i++)
        value = static_cast<T>(value | T(far_byte(segment, static_cast<uint16_t>(offset + i))) << (8 * i));
    return value;
}

template <typename T>
void far_write(uint16_t segment, uint16_t offset, T value)
{
    for (uint32_t i = 0; i < sizeof(T); i++)
        far_byte(segment, static_cast<uint16_t>(offset + i)) = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

pc_state &pc() { return state; }

void reset_pc()
{
    reset_machine();
    // Rebuilding in place restores the member defaults and drops the logs and hooked services,
    // while references obtained from pc() keep naming the same object.
    state.~pc_state();
    new (&state) pc_state();
    std::memset(state.memory, 0, sizeof(state.memory));
    // The heap as the setup's data holds it before setup_main.
    setup_heap_next = state.setup_end;
    // With next and end equal, the heap starts out with no room.
    setup_heap_end = state.setup_end;
}

uint32_t a20_linear(uint32_t linear)
{
    return state.a20_open ? linear : linear & ~uint32_t(0x100000);
}

uint8_t *setup_segment_memory()
{
    return state.memory + uint32_t(setup_segment) * 16;
}

void put_string(uint32_t address, const char *text)
{
    // Copies straight to linear memory, so a closed A20 gate does not redirect the text.
    std::memcpy(state.memory + address, text, std::strlen(text) + 1);
}

} // namespace fake

namespace hw {

// Port words as two byte accesses, low byte first, as on the ISA bus.
void outw(uint16_t value, uint16_t port)
{
    outb(static_cast<uint8_t>(value), port);
    outb(static_cast<uint8_t>(value >> 8), static_cast<uint16_t>(port + 1));
}

uint16_t inw(uint16_t port)
{
    // The low byte is read in its own statement because the order of two inb calls inside one
    // expression would be unspecified, and devices and the log see the order.
    uint8_t low = inb(port);
    return static_cast<uint16_t>(low | inb(static_cast<uint16_t>(port + 1)) << 8);
}

uint16_t ds() { return fake::setup_segment; }
uint16_t fs() { return fake::state.fs; }
uint16_t gs() { return fake::state.gs; }
void set_fs(uint16_t segment) { fake::state.fs = segment; }
void set_gs(uint16_t segment) { fake::state.gs = segment; }

uint8_t rdfs8(uint16_t o) { return fake::far_read<uint8_t>(fake::state.fs, o); }
uint16_t rdfs16(uint16_t o) { return fake::far_read<uint16_t>(fake::state.fs, o); }
uint32_t rdfs32(uint16_t o) { return fake::far_read<uint32_t>(fake::state.fs, o); }
void wrfs8(uint8_t v, uint16_t o) { fake::far_write(fake::state.fs, o, v); }
void wrfs16(uint16_t v, uint16_t o) { fake::far_write(fake::state.fs, o, v); }
void wrfs32(uint32_t v, uint16_t o) { fake::far_write(fake::state.fs, o, v); }
uint8_t rdgs8(uint16_t o) { return fake::far_read<uint8_t>(fake::state.gs, o); }
uint16_t rdgs16(uint16_t o) { return fake::far_read<uint16_t>(fake::state.gs, o); }
uint32_t rdgs32(uint16_t o) { return fake::far_read<uint32_t>(fake::state.gs, o); }
void wrgs8(uint8_t v, uint16_t o) { fake::far_write(fake::state.gs, o, v); }
void wrgs16(uint16_t v, uint16_t o) { fake::far_write(fake::state.gs, o, v); }
void wrgs32(uint32_t v, uint16_t o) { fake::far_write(fake::state.gs, o, v); }

void *ds_pointer(uint16_t offset) { return fake::setup_segment_memory() + offset; }

uint16_t ds_offset(const void *pointer)
{
    // The inverse of ds_pointer for addresses inside the setup segment. For other host objects the
    // difference is cut to 16 bits, which still gives a repeatable key that the video BIOS fake
    // matches against.
    return static_cast<uint16_t>(static_cast<const uint8_t *>(pointer) - fake::setup_segment_memory());
}

uint16_t stack_pointer() { return fake::state.stack_pointer; }

cpuid_result cpuid(uint32_t leaf)
{
    auto it = fake::state.cpuid.find(leaf);
    return it == fake::state.cpuid.end() ? cpuid_result{} : it->second;
}

uint32_t read_eflags() { return fake::state.eflags; }

void write_eflags(uint32_t value)
{
    uint32_t changeable = fake::state.eflags_changeable;
    // Bits outside the mask keep their old value, which is how code probing for a processor
    // feature sees a flag refuse to toggle. With the defaults, writing 0x200001 over 0x0002 gives
    // 0x200002: ID sticks, carry does not.
    fake::state.eflags = (fake::state.eflags & ~changeable) | (value & changeable);
}

// The map lookup creates a missing register as 0, so reading an unknown MSR gives 0 and does not
// fault.
uint64_t rdmsr(uint32_t msr) { return fake::state.msrs[msr]; }

void wrmsr(uint32_t msr, uint64_t value)
{
    fake::state.msrs[msr] = value;
    fake::state.msr_writes.push_back({msr, value});
    // Called last, so the hook finds the new value already in msrs and msr_writes.
    if (fake::state.on_wrmsr)
        fake::state.on_wrmsr(msr, value);
}

uint32_t read_cr0() { return fake::state.cr0; }
void write_cr0(uint32_t value) { fake::state.cr0 = value; }

void fpu_init_store(uint16_t *status, uint16_t *control)
{
    // Without an FPU both words stay as the caller set them, so a preset pattern that survives
    // means no FPU.
    if (fake::state.fpu_present) {
        *status = 0;
        *control = 0x037F;
    }
}

void cli() { fake::state.interrupts_enabled = false; }
void sti() { fake::state.interrupts_enabled = true; }

void far_call(const uint32_t *segment_offset) { fake::state.far_calls.push_back(*segment_offset); }
void load_idtr(const void *operand) { std::memcpy(fake::state.idtr, operand, 6); }

void load_gdtr(const void *operand)
{
    // Six bytes are a 16-bit limit and a 32-bit base; they are copied, so the operand need not
    // outlive the call.
    std::memcpy(fake::state.gdtr, operand, 6);
    fake::state.gdtr_loaded = true;
}

} // namespace hw

extern "C" void bios_call(uint8_t number, const bios_registers *in, bios_registers *out)
{
    bios_registers regs = *in;
    // Logged before the service runs, so the record holds the input registers. The service works
    // on the local copy, leaving *in untouched unless `out` points to it too.
    fake::state.bios_log.push_back({number, regs});
    if (number == 0x10 && regs.ah == 0x0E)
        fake::state.teletype.push_back(static_cast<char>(regs.al));
    if (fake::state.bios[number])
        fake::state.bios[number](regs);
    if (out)
        *out = regs;
}

// Stand-ins for the setup's assembly and linker-script symbols.

uint32_t setup_heap_next;
uint32_t setup_heap_end;

uint16_t setup_end_offset() { return fake::pc().setup_end; }

extern "C" void jump_to_pm32(uint32_t entry, uint32_t boot_params_linear)
{
    auto &pm32 = fake::pc().pm32;
    pm32.entered = true;
    pm32.entry = entry;
    pm32.boot_params = boot_params_linear;
    // Captured at the moment of the jump, so a later cli or sti does not alter what a test checks.
    pm32.interrupts_enabled = fake::pc().interrupts_enabled;
    throw fake::halted{};
}
