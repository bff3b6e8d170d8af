// Graphics output description.
#include "efi-stub/efi_graphics.h"

#include "decompressor/string_routines.h"
#include "efi-stub/efi_handles.h"
#include "efi-stub/efi_memory.h"
#include "efi-stub/efi_services.h"

namespace {

// Finds a graphics adapter through the firmware and describes its current mode to the kernel in
// screen_info. efi_describe_graphics clears the record and tries the graphics output protocol
// first; it falls back to the older UGA protocol when the first lookup fails or yields no adapter
// that can be described. Both searches list the handles into a pool buffer, keep the first usable
// adapter and let a preferred one replace it and end the search. Only the graphics output path
// supplies a frame-buffer address, line length and size.
constexpr efi_member gop_QueryMode = {0x00, 0x00};
// Each pair holds the 32-bit offset, then the x64 one. Three pointers come before this member: 3 *
// 4 = 0x0C and 3 * 8 = 0x18.
constexpr efi_member gop_Mode = {0x0C, 0x18};
constexpr uint32_t gop_mode_Mode = 4; // UINT32 in both layouts
constexpr efi_member gop_mode_FrameBufferBase = {0x10, 0x18}; // UINT64 in both
constexpr efi_member uga_GetMode = {0x00, 0x00};

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same in both layouts.
struct __attribute__((packed)) gop_mode_information {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    uint32_t PixelFormat;
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
    uint32_t PixelsPerScanLine;
};
static_assert(offsetof(gop_mode_information, PixelFormat) == 12);
static_assert(offsetof(gop_mode_information, RedMask) == 16);
static_assert(offsetof(gop_mode_information, PixelsPerScanLine) == 32);
static_assert(sizeof(gop_mode_information) == 36);

constexpr uint32_t PixelRedGreenBlueReserved8BitPerColor = 0;
constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;
constexpr uint32_t PixelBitMask = 2;

// Position: clear bits below the lowest set bit; size: the run of set bits
// from there (higher set bits past a clear one are ignored).
void mask_layout(uint32_t mask, uint8_t *size, uint8_t *position)
{
    uint8_t pos = 0, len = 0;
    // A zero mask has no set bit to stop the first loop, so it is given size 0 and position 0.
    // Mask 0xF800 gives position 11 and size 5.
    if (mask) {
        while (!(mask & 1)) {
            mask >>= 1;
            pos++;
        }
        while (mask & 1) {
            mask >>= 1;
            len++;
        }
    }
    *size = len;
    *position = pos;
}

// 8 bits of each colour at the given positions (reserved at 24).
void eight_bit_colours(screen_info *si, uint8_t red_pos, uint8_t blue_pos)
{
    si->red_size = 8;
    si->red_pos = red_pos;
    si->green_size = 8;
    si->green_pos = 8;
    si->blue_size = 8;
    si->blue_pos = blue_pos;
    si->rsvd_size = 8;
    si->rsvd_pos = 24;
}

struct gop_choice {
    // Held by value, because the search receives a new information pointer for each adapter.
    gop_mode_information info;
    uint64_t frame_buffer;
};

// Lists the handles of `guid` into a new pool buffer of `*byte_count` bytes.
efi_status list_handles(const efi_guid &guid, uint64_t *byte_count, uint64_t *list)
{
    // byte_count goes in as the buffer size and comes back as the bytes of handles stored. The
    // caller frees the list on success only; on failure it is already freed here.
    efi_status status = efi_pool_alloc(*byte_count, list);
    if (efi_is_error(status))
        return status;
    status = efi_locate_handles(guid, byte_count, *list);
    if (efi_is_error(status))
        efi_pool_free(*list);
    return status;
}

} // namespace

void efi_set_pixel_layout(screen_info *si, uint32_t pixels_per_scan_line, uint32_t red_mask,
                          uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                          uint32_t pixel_format)
{
    if (pixel_format == PixelRedGreenBlueReserved8BitPerColor ||
        pixel_format == PixelBlueGreenRedReserved8BitPerColor) {
        bool rgb = pixel_format == PixelRedGreenBlueReserved8BitPerColor;
        si->lfb_depth = 32;
        // Four bytes a pixel, counted over the scan line and not the visible width, since a line
        // may carry padding: 1920 pixels give 7680 bytes.
        si->lfb_linelength = static_cast<uint16_t>(4 * pixels_per_scan_line);
        eight_bit_colours(si, rgb ? 0 : 16, rgb ? 16 : 0);
    } else if (pixel_format == PixelBitMask) {
        mask_layout(red_mask, &si->red_size, &si->red_pos);
        mask_layout(green_mask, &si->green_size, &si->green_pos);
        mask_layout(blue_mask, &si->blue_size, &si->blue_pos);
        mask_layout(reserved_mask, &si->rsvd_size, &si->rsvd_pos);
        // Reserved bits count towards the depth because they take up space in each pixel. Masks of
        // 5, 6, 5 and 0 bits give depth 16, and 1024 pixels a line then give 2048 bytes.
        si->lfb_depth =
            static_cast<uint16_t>(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        si->lfb_linelength =
            static_cast<uint16_t>((uint32_t(si->lfb_depth) * pixels_per_scan_line) / 8);
    } else {
        // PixelBltOnly and anything else: no frame-buffer layout to give.
        si->lfb_depth = 4;
        // Four bits a pixel make half a byte each, so lfb_width has to be set before this function
        // is called.
        si->lfb_linelength = static_cast<uint16_t>(si->lfb_width / 2);
        si->red_size = si->red_pos = 0;
        si->green_size = si->green_pos = 0;
        si->blue_size = si->blue_pos = 0;
        si->rsvd_size = si->rsvd_pos = 0;
    }
}

efi_gop_result efi_describe_gop(screen_info *si, uint64_t byte_count)
{
    uint64_t list;
    if (efi_is_error(list_handles(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &byte_count, &list)))
        return efi_gop_result::failed;
    uint64_t count = byte_count / efi_handle_width();
    if (count == 0) {
        efi_pool_free(list);
        // An empty list counts as settled, so the caller does not go on to UGA.
        return efi_gop_result::ended;
    }

    gop_choice chosen{};
    bool have_choice = false;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_handle_at(list, i);
        uint64_t gop;
        if (efi_is_error(efi_handle_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop)))
            continue;
        uint64_t ignored;
        // Only the presence of the console-out interface on the handle matters; the pointer it
        // returns is not used.
        bool console =
            !efi_is_error(efi_handle_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &ignored));

        uint64_t mode = efi_read_member(gop, gop_Mode);
        uint32_t mode_number = efi_load32(mode + gop_mode_Mode);
        uint64_t info_size = 0, info = 0;
        efi_status status = efi_call(efi_read_member(gop, gop_QueryMode), gop, mode_number,
                                     efi_word(&info_size), efi_word(&info));
        if (efi_is_error(status))
            continue;
        uint64_t frame_buffer =
            efi_load64(mode + (efi_firmware_is_64bit() ? gop_mode_FrameBufferBase.x64
                                                       : gop_mode_FrameBufferBase.ia32));
        // lfb_base holds 32 bits and the kernel reads no more: a frame buffer
        // at or above 4 GiB cannot be described, so such an adapter is passed
        // over like one whose query failed.
        if (frame_buffer >> 32 != 0)
            continue;
        // The first usable adapter is kept as a fallback and a console one replaces it. With three
        // usable adapters of which only the third is a console, the first is taken, the second
        // passed over and the third wins.
        if (!have_choice || console) {
            boot::memcpy(&chosen.info, hw::phys(info), sizeof(chosen.info));
            chosen.frame_buffer = frame_buffer;
            have_choice = true;
            if (console)
                break;
        }
    }

    // Stays failed when no adapter was usable; screen_info is then untouched and the caller tries
    // UGA.
    efi_gop_result result = efi_gop_result::failed;
    if (have_choice) {
        const gop_mode_information &m = chosen.info;
        si->orig_video_isVGA = 0x70;
        si->lfb_width = static_cast<uint16_t>(m.HorizontalResolution);
        si->lfb_height = static_cast<uint16_t>(m.VerticalResolution);
        si->pages = 1;
        si->lfb_base = static_cast<uint32_t>(chosen.frame_buffer);
        efi_set_pixel_layout(si, m.PixelsPerScanLine, m.RedMask, m.GreenMask, m.BlueMask,
                             m.ReservedMask, m.PixelFormat);
        // Needs the line length that efi_set_pixel_layout has just stored: 1080 lines of 7680
        // bytes make 8294400.
        si->lfb_size = uint32_t(si->lfb_height) * si->lfb_linelength;
        si->capabilities |= 1;
        result = efi_gop_result::ended;
    }
    efi_pool_free(list);
    return result;
}

void efi_describe_uga(screen_info *si)
{
    uint64_t byte_count = 0;
    // A query with no buffer answers "too small" when there are handles and stores the size
    // needed; any other answer leaves nothing to list.
    if (efi_locate_handles(EFI_UGA_DRAW_PROTOCOL_GUID, &byte_count, 0) != EFI_BUFFER_TOO_SMALL)
        return;
    uint64_t list;
    if (efi_is_error(list_handles(EFI_UGA_DRAW_PROTOCOL_GUID, &byte_count, &list)))
        return;
    uint64_t count = byte_count / efi_handle_width();

    uint32_t width = 0, height = 0;
    bool have_choice = false;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t handle = efi_handle_at(list, i);
        uint64_t uga;
        if (efi_is_error(efi_handle_protocol(handle, EFI_UGA_DRAW_PROTOCOL_GUID, &uga)))
            continue;
        uint64_t pci = 0;
        // The status is dropped: pci starts at 0 for each handle, and a nonzero value afterwards
        // marks the adapter as a PCI device, which is preferred below.
        efi_handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci);
        bool is_pci = pci != 0;
        uint32_t w = 0, h = 0, depth = 0, refresh = 0;
        efi_status status = efi_call(efi_read_member(uga, uga_GetMode), uga, efi_word(&w),
                                     efi_word(&h), efi_word(&depth), efi_word(&refresh));
        if (efi_is_error(status))
            continue;
        if (!have_choice || is_pci) {
            width = w;
            height = h;
            have_choice = true;
            if (is_pci)
                break;
        }
    }
    // Both stay 0 when no adapter answered, and screen_info then keeps its cleared state.
    if (width != 0 || height != 0) {
        si->orig_video_isVGA = 0x70;
        si->lfb_depth = 32;
        si->lfb_width = static_cast<uint16_t>(width);
        si->lfb_height = static_cast<uint16_t>(height);
        eight_bit_colours(si, 16, 0);
    }
    efi_pool_free(list);
}

void efi_describe_graphics(boot_params *bp)
{
    screen_info *si = &bp->screen_info;
    // Later steps rely on the cleared record: capabilities is only ORed into, and the UGA path
    // leaves the frame-buffer address, line length and size at 0.
    boot::memset(si, 0, sizeof(*si));
    uint64_t byte_count = 0;
    efi_status status = efi_locate_handles(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &byte_count, 0);
    if (status == EFI_BUFFER_TOO_SMALL) {
        if (efi_describe_gop(si, byte_count) == efi_gop_result::ended)
            return;
    } else if (status == EFI_SUCCESS) {
        // Success without a buffer means there was nothing to return, and the record stays
        // cleared. Other errors, such as no handle found, go on to UGA.
        return;
    }
    efi_describe_uga(si);
}
