// Handle lists and protocol look-ups.
#include "efi-stub/efi_handles.h"

#include "efi-stub/efi_services.h"

// Looks up handles and protocol interfaces with the firmware's LocateHandle and HandleProtocol,
// and reads the returned list at the firmware's own handle width.
efi_status efi_locate_handles(const efi_guid &guid, uint64_t *byte_count, uint64_t buffer)
{
    efi_guid on_stack = guid;
    return efi_call(efi_services()->LocateHandle, ByProtocol, efi_word(&on_stack), 0,
                    efi_word(byte_count), buffer);
}

uint64_t efi_handle_width() { return efi_firmware_is_64bit() ? 8 : 4; }

uint64_t efi_handle_at(uint64_t list, uint64_t i)
{
    // Index 3 is read at list + 24 on 64-bit firmware, at list + 12 on 32-bit.
    return efi_firmware_is_64bit() ? efi_load64(list + 8 * i) : efi_load32(list + 4 * i);
}

efi_status efi_handle_protocol(uint64_t handle, const efi_guid &guid, uint64_t *interface)
{
    efi_guid on_stack = guid;
    *interface = 0;
    return efi_call(efi_services()->HandleProtocol, handle, efi_word(&on_stack),
                    efi_word(interface));
}
