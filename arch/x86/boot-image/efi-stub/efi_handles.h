// Handles and protocol interfaces, in the firmware's width (4 or 8 bytes).
#pragma once

#include <stdint.h>

#include "efi-stub/efi_types.h"

// LocateHandle(ByProtocol, guid, no key, *byte_count, buffer).
efi_status efi_locate_handles(const efi_guid &guid, uint64_t *byte_count, uint64_t buffer);
// Bytes of one handle in a LocateHandle list.
uint64_t efi_handle_width();
// The handle at index i of a list.
uint64_t efi_handle_at(uint64_t list, uint64_t i);
// HandleProtocol(handle, guid, interface); *interface is cleared first.
efi_status efi_handle_protocol(uint64_t handle, const efi_guid &guid, uint64_t *interface);
