// The handful of primitives through which the setup's C++ touches the
// processor and the PC in real mode: ports and the port-0x80 delay, far memory
// through FS and GS, CPUID, EFLAGS, MSRs, CR0 and the FPU, the interrupt flag,
// the descriptor-table registers (halting is asm/hw.h's halt_forever). With
// BOOT_HOST the same calls go to the fake PC of tests/fakes, so the logic above
// them is tested on the host.
#pragma once

#include <stdint.h>

#include <asm/hw.h>   // inb, outb, cpu_relax

namespace hw {

struct cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};

#if defined(BOOT_HOST)

void outw(uint16_t value, uint16_t port);
uint16_t inw(uint16_t port);

uint16_t ds();
uint16_t fs();
uint16_t gs();
void set_fs(uint16_t segment);
void set_gs(uint16_t segment);

uint8_t rdfs8(uint16_t offset);
uint16_t rdfs16(uint16_t offset);
uint32_t rdfs32(uint16_t offset);
void wrfs8(uint8_t value, uint16_t offset);
void wrfs16(uint16_t value, uint16_t offset);
void wrfs32(uint32_t value, uint16_t offset);
uint8_t rdgs8(uint16_t offset);
uint16_t rdgs16(uint16_t offset);
uint32_t rdgs32(uint16_t offset);
void wrgs8(uint8_t value, uint16_t offset);
void wrgs16(uint16_t value, uint16_t offset);
void wrgs32(uint32_t value, uint16_t offset);

// The setup segment's byte at `offset` (DS:offset), and back.
void *ds_pointer(uint16_t offset);
uint16_t ds_offset(const void *pointer);
uint16_t stack_pointer();

cpuid_result cpuid(uint32_t leaf);
uint32_t read_eflags();
void write_eflags(uint32_t value);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint32_t read_cr0();
void write_cr0(uint32_t value);
// FNINIT, then FNSTSW and FNSTCW over the two words.
void fpu_init_store(uint16_t *status, uint16_t *control);

void cli();
void sti();

// The switch to protected mode: a far call through a real-mode
// segment:offset pair (the loader's hook), LIDT and LGDT of a 6-byte operand.
void far_call(const uint32_t *segment_offset);
void load_idtr(const void *operand);
void load_gdtr(const void *operand);

#else

inline void outw(uint16_t value, uint16_t port)
{
    asm volatile("outw %0, %w1" : : "a"(value), "Nd"(port));
}

inline uint16_t inw(uint16_t port)
{
    uint16_t value;
    asm volatile("inw %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline uint16_t ds()
{
    uint16_t s;
    asm volatile("movw %%ds, %0" : "=rm"(s));
    return s;
}

inline uint16_t fs()
{
    uint16_t s;
    asm volatile("movw %%fs, %0" : "=rm"(s));
    return s;
}

inline uint16_t gs()
{
    uint16_t s;
    asm volatile("movw %%gs, %0" : "=rm"(s));
    return s;
}

inline void set_fs(uint16_t segment)
{
    asm volatile("movw %0, %%fs" : : "rm"(segment));
}

inline void set_gs(uint16_t segment)
{
    asm volatile("movw %0, %%gs" : : "rm"(segment));
}

// Far accesses: the memory operand is the offset, the prefix the segment.
#define SETUP_FAR_ACCESS(seg, bits, suffix, reg)                                         \
    inline uint##bits##_t rd##seg##bits(uint16_t offset)                                 \
    {                                                                                    \
        uint##bits##_t value;                                                            \
        asm volatile("mov" suffix " %%" #seg ":%1, %0"                                   \
                     : "=" reg(value)                                                    \
                     : "m"(*reinterpret_cast<uint##bits##_t *>(uintptr_t(offset))));    \
        return value;                                                                    \
    }                                                                                    \
    inline void wr##seg##bits(uint##bits##_t value, uint16_t offset)                     \
    {                                                                                    \
        asm volatile("mov" suffix " %1, %%" #seg ":%0"                                   \
                     : "+m"(*reinterpret_cast<uint##bits##_t *>(uintptr_t(offset)))     \
                     : reg "i"(value));                                                  \
    }
SETUP_FAR_ACCESS(fs, 8, "b", "q")
SETUP_FAR_ACCESS(fs, 16, "w", "r")
SETUP_FAR_ACCESS(fs, 32, "l", "r")
SETUP_FAR_ACCESS(gs, 8, "b", "q")
SETUP_FAR_ACCESS(gs, 16, "w", "r")
SETUP_FAR_ACCESS(gs, 32, "l", "r")
#undef SETUP_FAR_ACCESS

inline void *ds_pointer(uint16_t offset)
{
    return reinterpret_cast<void *>(uintptr_t(offset));
}

inline uint16_t ds_offset(const void *pointer)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

inline uint16_t stack_pointer()
{
    uint16_t sp;
    asm volatile("movw %%sp, %0" : "=rm"(sp));
    return sp;
}

inline cpuid_result cpuid(uint32_t leaf)
{
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(0));
    return r;
}

inline uint32_t read_eflags()
{
    uint32_t value;
    asm volatile("pushfl; popl %0" : "=r"(value));
    return value;
}

inline void write_eflags(uint32_t value)
{
    asm volatile("pushl %0; popfl" : : "r"(value) : "cc", "memory");
}

inline uint64_t rdmsr(uint32_t msr)
{
    uint32_t low, high;
    asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(msr));
    return uint64_t(high) << 32 | low;
}

inline void wrmsr(uint32_t msr, uint64_t value)
{
    asm volatile("wrmsr" : : "c"(msr), "a"(uint32_t(value)), "d"(uint32_t(value >> 32)) : "memory");
}

inline uint32_t read_cr0()
{
    uint32_t value;
    asm volatile("movl %%cr0, %0" : "=r"(value));
    return value;
}

inline void write_cr0(uint32_t value)
{
    asm volatile("movl %0, %%cr0" : : "r"(value) : "memory");
}

inline void fpu_init_store(uint16_t *status, uint16_t *control)
{
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}

inline void cli()
{
    asm volatile("cli" : : : "memory");
}

inline void sti()
{
    asm volatile("sti" : : : "memory");
}

// The loader's routine may use any register; the segments are kept here.
// The operand is addressed through ESI, which PUSHAD leaves as it is.
inline void far_call(const uint32_t *segment_offset)
{
    asm volatile("pushal; pushw %%ds; pushw %%es; lcallw *(%%esi); popw %%es; popw %%ds; popal"
                 : : "S"(segment_offset) : "memory", "cc");
}

inline void load_idtr(const void *operand)
{
    asm volatile("lidtl %0" : : "m"(*static_cast<const uint8_t(*)[6]>(operand)));
}

inline void load_gdtr(const void *operand)
{
    asm volatile("lgdtl %0" : : "m"(*static_cast<const uint8_t(*)[6]>(operand)));
}

#endif

// A short pause between accesses to slow devices: one write to port 0x80.
inline void io_delay()
{
    outb(0, 0x80);
}

} // namespace hw
