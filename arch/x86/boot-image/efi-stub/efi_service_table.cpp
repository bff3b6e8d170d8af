// The firmware service table: the two instances, the pointers to the table
// chosen and in use, and the fill from the firmware's own tables.
#include "efi-stub/efi_services.h"

#if defined(BOOT_HOST)
#define EFI_GATE_OFFSET(gate) reinterpret_cast<uint64_t>(&gate)
#else
// Absolute symbols of the linker script: the gates' offsets from the head,
// which is linked at 0. A relocation against an absolute symbol needs no
// relocation at run time.
extern "C" char efi_call_gate32_offset[];
extern "C" char efi_call_gate64_offset[];
#define EFI_GATE_OFFSET(gate) reinterpret_cast<uint64_t>(gate##_offset)
#endif

extern "C" {

efi_service_table efi_services_32 __attribute__((section(".data.efi_services_32"))) = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, EFI_GATE_OFFSET(efi_call_gate32), 0, 0};
efi_service_table efi_services_64 __attribute__((section(".data.efi_services_64"))) = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, EFI_GATE_OFFSET(efi_call_gate64), 1, 0};

// Initialised data: the entries set it before anything clears the BSS.
efi_service_table *efi_entry_services __attribute__((section(".data.efi_entry_services"))) =
    nullptr;
// Initialised data too: the BSS of the image as loaded lies past the loaded
// file, in memory a loader need not have claimed.
efi_service_table *efi_active_services
    __attribute__((section(".data.efi_active_services"))) = nullptr;
uint64_t efi_system_table __attribute__((section(".data.efi_system_table"))) = 0;

efi_service_table *efi_services() { return efi_active_services; }

void efi_service_table_fill(efi_service_table *table)
{
    namespace st = efi_system_table_members;
    namespace bs = efi_boot_services_members;
    bool is_64bit = table->firmware_is_64bit != 0;
    auto read = [is_64bit](uint64_t base, efi_member member) {
        return efi_read_member_as(is_64bit, base, member);
    };

    uint64_t system_table = table->SystemTable;
    table->ConOut = read(system_table, st::ConOut);
    uint64_t boot_services = read(system_table, st::BootServices);
    table->AllocatePool = read(boot_services, bs::AllocatePool);
    table->AllocatePages = read(boot_services, bs::AllocatePages);
    table->GetMemoryMap = read(boot_services, bs::GetMemoryMap);
    table->FreePool = read(boot_services, bs::FreePool);
    table->FreePages = read(boot_services, bs::FreePages);
    table->LocateHandle = read(boot_services, bs::LocateHandle);
    table->HandleProtocol = read(boot_services, bs::HandleProtocol);
    table->ExitBootServices = read(boot_services, bs::ExitBootServices);
    table->SetWatchdogTimer = read(boot_services, bs::SetWatchdogTimer);
}

void efi_disarm_watchdog()
{
    // SetWatchdogTimer(Timeout, WatchdogCode, DataSize, WatchdogData): a
    // timeout of 0 turns it off. WatchdogCode is a UINT64, two stack words
    // from 32-bit firmware; every word is 0 in either layout.
    efi_call(efi_services()->SetWatchdogTimer, 0, 0, 0, 0, 0);
}

} // extern "C"
