// Early exception handling: until the kernel has its real handlers, any
// exception is reported on COM1 and stops the machine.
#include <asm/hw.h>

#include "layout.h"
#include "setup.h"

namespace {

constexpr unsigned EARLY_IDT_ENTRIES = 32;     // the processor's exceptions
constexpr unsigned EARLY_IDT_HANDLER_SIZE = 16; // stride of the stubs in early_idt_entry.S
constexpr uint8_t INTERRUPT_GATE = 0x8E;        // present, privilege 0, 64-bit interrupt gate

struct __attribute__((packed)) idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type_attr;
    uint16_t offset_mid;
    uint32_t offset_high;
    uint32_t reserved;
};
static_assert(offsetof(idt_gate, selector) == 2);
static_assert(offsetof(idt_gate, type_attr) == 5);
static_assert(offsetof(idt_gate, offset_mid) == 6);
static_assert(offsetof(idt_gate, offset_high) == 8);
static_assert(sizeof(idt_gate) == 16);

idt_gate early_idt[EARLY_IDT_ENTRIES];

} // namespace

extern "C" const uint8_t early_idt_handler_array[EARLY_IDT_ENTRIES][EARLY_IDT_HANDLER_SIZE];

void early_idt_install()
{
    for (unsigned i = 0; i < EARLY_IDT_ENTRIES; i++) {
        uint64_t handler = reinterpret_cast<uint64_t>(early_idt_handler_array[i]);
        idt_gate &gate = early_idt[i];
        gate.offset_low = static_cast<uint16_t>(handler);
        gate.selector = KERNEL_CS;
        gate.ist = 0;
        gate.type_attr = INTERRUPT_GATE;
        gate.offset_mid = static_cast<uint16_t>(handler >> 16);
        gate.offset_high = static_cast<uint32_t>(handler >> 32);
        gate.reserved = 0;
    }
    hw::load_idt(early_idt, sizeof(early_idt) - 1);
}

extern "C" [[noreturn]] void early_exception(uint64_t vector, uint64_t error_code, uint64_t rip)
{
    early_serial_puts("\nearly exception ");
    early_serial_hex(vector);
    early_serial_puts(" error ");
    early_serial_hex(error_code);
    early_serial_puts(" rip ");
    early_serial_hex(rip);
    early_serial_puts(" cr2 ");
    early_serial_hex(hw::read_cr2());
    early_serial_puts("\n");
    // loadflags bit 1 is never set by this boot image, so the load offset is
    // not randomised; say so, as a panic does.
    if (boot_params.hdr.loadflags & KASLR_FLAG) {
        early_serial_puts("Kernel Offset: ");
        early_serial_hex(phys_load_offset);
        early_serial_puts(" from ");
        early_serial_hex(KERNEL_VIRT_BASE);
        early_serial_puts("\n");
    } else {
        early_serial_puts("Kernel Offset: disabled\n");
    }
    hw::halt_forever();
}
