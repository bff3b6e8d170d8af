// The kernel command line from the image's load options (UTF-16 to UTF-8),
// and the stub's own option "efi=".
#pragma once

#include <stdint.h>

// The most bytes one file Read asks for: 1 MiB, all ones after "efi=nochunk".
extern "C" uint64_t efi_file_read_chunk;

// Converts the load options of the loaded-image interface at `loaded_image`
// (x64 layout: only 64-bit firmware starts the image as an application) into
// a NUL-terminated UTF-8 line in pages from efi_alloc_lowmem. Returns its
// address and stores the bytes allocated in `length`, or returns 0.
uint64_t efi_load_options_to_cmdline(uint64_t system_table, uint64_t loaded_image, int32_t *length);

// Reads "efi=" (comma-separated items; "nochunk" lifts the read limit).
uint64_t efi_scan_options(const char *cmdline);
