#include "protected_mode.h"

#include "a20_gate.h"
#include "realmode_hw.h"
#include "setup.h"
#include "setup_console.h"

namespace {

struct __attribute__((packed)) descriptor_pointer {
    uint16_t limit;
    uint32_t base;
};
static_assert(sizeof(descriptor_pointer) == 6);

descriptor_pointer pm_descriptor_pointer;
const descriptor_pointer empty_idt_pointer = {0, 0};

} // namespace

alignas(16) const uint8_t pm_descriptor_table[pm_descriptor_count][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},   // null
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},   // null, never loaded
    {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9B, 0xCF, 0x00},   // 0x10: code, 4 GiB, 32-bit
    {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0xCF, 0x00},   // 0x18: data, 4 GiB, 32-bit
    {0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00},   // 0x20: 32-bit TSS at 0x1000
};

void enter_protected_mode()
{
    // A loader's hook replaces the setup's own quieting of the machine.
    uint32_t hook = boot_params.hdr.realmode_swtch;
    if (hook != 0) {
        hw::far_call(&hook);
    } else {
        hw::cli();
        hw::outb(0x80, 0x70);   // CMOS index bit 7: NMI masked
        hw::io_delay();
    }

    if (open_a20_gate() != 0) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    // Coprocessor reset.
    hw::outb(0, 0xF0);
    hw::io_delay();
    hw::outb(0, 0xF1);
    hw::io_delay();

    // Every interrupt line masked but the primary's cascade line 2.
    hw::outb(0xFF, 0xA1);
    hw::io_delay();
    hw::outb(0xFB, 0x21);
    hw::io_delay();

    hw::load_idtr(&empty_idt_pointer);

    uint32_t segment_base = uint32_t(hw::ds()) * 16;
    pm_descriptor_pointer.limit = sizeof(pm_descriptor_table) - 1;
    pm_descriptor_pointer.base = segment_base + hw::ds_offset(pm_descriptor_table);
    hw::load_gdtr(&pm_descriptor_pointer);

    jump_to_pm32(boot_params.hdr.code32_start, segment_base + hw::ds_offset(&boot_params));
}
