// The one way the setup reaches the firmware: any BIOS software interrupt,
// with a whole register image going in and, when asked, coming out.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The register image. The first eight fields are what PUSHAD stores (EDI at
// the lowest address), so bios_call loads them with POPAD; the segment words
// and EFLAGS follow in the order they are popped. Narrow registers overlay
// the low bytes of their 32-bit field, as on the processor.
struct __attribute__((packed)) bios_registers {
    union { uint32_t edi; uint16_t di; };
    union { uint32_t esi; uint16_t si; };
    union { uint32_t ebp; uint16_t bp; };
    uint32_t esp_slot;   // never loaded; holds what PUSHAD stored
    union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
    union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
    union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
    union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
    uint16_t gs;
    uint16_t fs;
    uint16_t es;
    uint16_t ds;
    uint32_t eflags;
};

static_assert(offsetof(bios_registers, edi) == 0);
static_assert(offsetof(bios_registers, esi) == 4);
static_assert(offsetof(bios_registers, ebp) == 8);
static_assert(offsetof(bios_registers, esp_slot) == 12);
static_assert(offsetof(bios_registers, ebx) == 16);
static_assert(offsetof(bios_registers, edx) == 20);
static_assert(offsetof(bios_registers, ecx) == 24);
static_assert(offsetof(bios_registers, eax) == 28);
static_assert(offsetof(bios_registers, gs) == 32);
static_assert(offsetof(bios_registers, fs) == 34);
static_assert(offsetof(bios_registers, es) == 36);
static_assert(offsetof(bios_registers, ds) == 38);
static_assert(offsetof(bios_registers, eflags) == 40);
static_assert(sizeof(bios_registers) == 44);

constexpr uint32_t eflags_carry = 0x0001;

// A fresh image: all zero but the carry flag (so a service that leaves the
// flags alone reads as failed), DS = ES = the setup segment, and the current
// FS and GS.
void bios_registers_init(bios_registers *regs);

extern "C" {
// Issues INT `number` with the registers of `in`; when `out` is not null,
// stores the registers after the interrupt there (`out` may be `in`). The
// caller's registers and flags come back unchanged; DS = ES = the setup
// segment afterwards.
void bios_call(uint8_t number, const bios_registers *in, bios_registers *out);
}
