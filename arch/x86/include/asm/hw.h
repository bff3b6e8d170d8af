// The thin layer through which boot code touches the machine: port I/O,
// absolute memory, the spin-wait hint and halting. Nothing else in the logic
// knows whether it runs on the machine or inside a host test, where
// BOOT_HOST replaces these with fakes (tests/fakes).
#pragma once

#include <stdint.h>

namespace hw {

#if defined(BOOT_HOST)

uint8_t inb(uint16_t port);
void outb(uint8_t value, uint16_t port);
// Pointer to physical address `address`. The fake maps the legacy video
// range onto a buffer of its own and takes every other address as a host
// pointer, so tests can hand real buffers to code that follows addresses.
uint8_t *phys(uint64_t address);
void cpu_relax();
[[noreturn]] void halt_forever();
// Kernel start-up: its descriptor table and page-table window.
void load_idt(const void *base, uint16_t limit);
void invlpg(uint64_t virtual_address);
uint64_t read_cr2();
// The EFI stub's last steps: interrupts off, its own descriptor table (a
// 10-byte pseudo-descriptor as LGDT reads it in 64-bit mode).
void disable_interrupts();
void load_gdt(const void *pseudo_descriptor);

#else

inline uint8_t inb(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void outb(uint8_t value, uint16_t port)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

inline uint8_t *phys(uint64_t address)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(address));
}

inline void cpu_relax()
{
    asm volatile("pause");
}

[[noreturn]] inline void halt_forever()
{
    for (;;)
        asm volatile("hlt");
}

inline void load_idt(const void *base, uint16_t limit)
{
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } idtr = {limit, reinterpret_cast<uint64_t>(base)};
    asm volatile("lidt %0" : : "m"(idtr) : "memory");
}

inline void invlpg(uint64_t virtual_address)
{
    asm volatile("invlpg (%0)" : : "r"(virtual_address) : "memory");
}

inline uint64_t read_cr2()
{
    uint64_t value;
    asm volatile("mov %%cr2, %0" : "=r"(value));
    return value;
}

inline void disable_interrupts()
{
    asm volatile("cli" : : : "memory");
}

inline void load_gdt(const void *pseudo_descriptor)
{
    asm volatile("lgdt (%0)" : : "r"(pseudo_descriptor) : "memory");
}

#endif

} // namespace hw
