// The firmware service table: every call of the stub into UEFI firmware goes
// through the table in use and the call gate it names, which hides whether
// the firmware is 64-bit (called directly, UEFI x64 convention) or 32-bit
// (called after leaving long mode, UEFI IA-32 convention, 4-byte pointers).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <asm/hw.h>

#include "efi-stub/efi_types.h"

// The entries (assembly) and the decompressor's 32-bit start read and write
// these fields by their offsets, so the layout is exact. Entries and
// addresses of 32-bit firmware are stored zero-extended.
struct __attribute__((packed)) efi_service_table {
    uint64_t ImageHandle;
    uint64_t SystemTable;
    uint64_t AllocatePool;
    uint64_t AllocatePages;
    uint64_t GetMemoryMap;
    uint64_t FreePool;
    uint64_t FreePages;
    uint64_t LocateHandle;
    uint64_t HandleProtocol;
    uint64_t ExitBootServices;
    uint64_t ConOut;
    uint64_t call_gate;
    uint8_t firmware_is_64bit;
    // Past the fields with fixed offsets: only C++ reads it.
    uint64_t SetWatchdogTimer;
};
static_assert(offsetof(efi_service_table, ImageHandle) == 0);
static_assert(offsetof(efi_service_table, SystemTable) == 8);
static_assert(offsetof(efi_service_table, AllocatePool) == 16);
static_assert(offsetof(efi_service_table, AllocatePages) == 24);
static_assert(offsetof(efi_service_table, GetMemoryMap) == 32);
static_assert(offsetof(efi_service_table, FreePool) == 40);
static_assert(offsetof(efi_service_table, FreePages) == 48);
static_assert(offsetof(efi_service_table, LocateHandle) == 56);
static_assert(offsetof(efi_service_table, HandleProtocol) == 64);
static_assert(offsetof(efi_service_table, ExitBootServices) == 72);
static_assert(offsetof(efi_service_table, ConOut) == 80);
static_assert(offsetof(efi_service_table, call_gate) == 88);
static_assert(offsetof(efi_service_table, firmware_is_64bit) == 96);
static_assert(offsetof(efi_service_table, SetWatchdogTimer) == 97);
static_assert(sizeof(efi_service_table) == 105);

extern "C" {

// The two instances. In the file both are zero but for call_gate (the
// gate's offset from the head, which the entry relocates once) and
// firmware_is_64bit.
extern efi_service_table efi_services_32;
extern efi_service_table efi_services_64;
// The instance the entry chose, and the one in use (set first thing by
// efi_main and efi_build_boot_params).
extern efi_service_table *efi_entry_services;
extern efi_service_table *efi_active_services;
// The firmware's EFI_SYSTEM_TABLE, taken from SystemTable of the table in use.
extern uint64_t efi_system_table;

// The gates, called as call_gate(function, up to five 64-bit words) with the
// System V convention; they return the firmware's status as a 64-bit UEFI
// status. On the host, tests/fakes stands in for both.
uint64_t efi_call_gate64(uint64_t function, ...);
uint64_t efi_call_gate32(uint64_t function, ...);

// The table in use.
efi_service_table *efi_services();

// Copies the firmware's entry points and the console into `table`, reading
// the system table and the boot services in the layout `firmware_is_64bit`
// names.
void efi_service_table_fill(efi_service_table *table);

// Turns off the firmware's watchdog (SetWatchdogTimer with a timeout of 0)
// through the table in use, before the stub halts for good with the boot
// services still running: a boot manager arms a five-minute one before it
// starts an image, and its reset would only fail again.
void efi_disarm_watchdog();

} // extern "C"

using efi_call_gate_fn = uint64_t (*)(uint64_t function, ...);

// Calls firmware function `function` through the gate in use. Every argument
// is one 64-bit word (a variadic int would leave an undefined upper half);
// unused ones are passed as 0.
inline efi_status efi_call(uint64_t function, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                           uint64_t a4 = 0, uint64_t a5 = 0)
{
    efi_call_gate_fn gate = reinterpret_cast<efi_call_gate_fn>(efi_services()->call_gate);
    return gate(function, a1, a2, a3, a4, a5);
}

// A pointer as an argument word.
inline uint64_t efi_word(const void *pointer)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

inline bool efi_firmware_is_64bit() { return efi_services()->firmware_is_64bit != 0; }

// Unaligned loads and stores of firmware memory.
struct __attribute__((packed)) efi_unaligned_64 { uint64_t value; };
struct __attribute__((packed)) efi_unaligned_32 { uint32_t value; };
inline uint64_t efi_load64(uint64_t address)
{
    return reinterpret_cast<const efi_unaligned_64 *>(hw::phys(address))->value;
}
inline uint32_t efi_load32(uint64_t address)
{
    return reinterpret_cast<const efi_unaligned_32 *>(hw::phys(address))->value;
}

// A pointer or UINTN member of the firmware structure at `base`, read in the
// firmware's layout: a 4-byte word zero-extended, or an 8-byte word.
inline uint64_t efi_read_member_as(bool firmware_is_64bit, uint64_t base, efi_member member)
{
    if (firmware_is_64bit)
        return efi_load64(base + member.x64);
    return efi_load32(base + member.ia32);
}

inline uint64_t efi_read_member(uint64_t base, efi_member member)
{
    return efi_read_member_as(efi_firmware_is_64bit(), base, member);
}
