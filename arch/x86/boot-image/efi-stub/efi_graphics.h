// The graphics console for the kernel: screen_info from the Graphics Output
// Protocol, else from UGA Draw.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

// Clears screen_info at the start of the record and describes what it finds.
void efi_describe_graphics(boot_params *bp);

// lfb_depth, lfb_linelength and the colour fields for a GOP pixel format.
void efi_set_pixel_layout(screen_info *si, uint32_t pixels_per_scan_line, uint32_t red_mask,
                          uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                          uint32_t pixel_format);

// The two searches, given the byte count of their handle list.
enum class efi_gop_result { ended, failed };
efi_gop_result efi_describe_gop(screen_info *si, uint64_t byte_count);
void efi_describe_uga(screen_info *si);
