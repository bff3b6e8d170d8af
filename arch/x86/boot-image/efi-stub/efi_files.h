// Loading the files that "initrd=" options name, from the volume the image
// was loaded from, back to back into one region.
#pragma once

#include <stdint.h>

#include "efi-stub/efi_types.h"

// On success *address and *size describe the region (both 0 when nothing was
// loaded); on failure both are 0.
efi_status efi_load_cmdline_files(uint64_t system_table, uint64_t loaded_image, const char *cmdline,
                                  const char *option, uint64_t limit, uint64_t *address,
                                  uint64_t *size);

// The root directory of the file system on the loaded image's device.
efi_status efi_open_image_volume(uint64_t system_table, uint64_t loaded_image, uint64_t *directory);
// Opens `name` (UTF-16, relative to `directory`) for reading and gets its size.
efi_status efi_file_open_sized(uint64_t system_table, uint64_t directory, const char16_t *name,
                               uint64_t *file, uint64_t *size);
// Read(file, *count, destination): *count is bytes wanted in, bytes read out.
efi_status efi_file_read_bytes(uint64_t file, uint64_t *count, uint64_t destination);
// Close(file); its status means nothing to the stub.
void efi_file_release(uint64_t file);

// Copies the name that starts at `name` (ended by a space, line feed or NUL)
// into `out` as UTF-16, at most 255 units and a 0; '/' becomes '\'. Returns
// the first byte not copied.
const char *efi_copy_file_name(const char *name, char16_t out[256]);
