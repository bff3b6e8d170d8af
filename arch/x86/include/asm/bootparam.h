// The boot-parameters record: the 4096-byte page in which every stage of the
// boot hands what it knows about the machine to the next, up to the kernel.
// Shared by the real-mode setup, the decompressor, the EFI stub and the kernel,
// so it depends on nothing but fixed-width integers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Display state (offset 0 of boot_params).
struct __attribute__((packed)) screen_info {
    uint8_t orig_x;              // cursor column
    uint8_t orig_y;              // cursor row
    uint16_t ext_mem_k;          // KiB above 1 MiB, INT 15h AH=88h
    uint16_t orig_video_page;
    uint8_t orig_video_mode;     // BIOS mode, bit 7 cleared
    uint8_t orig_video_cols;
    uint8_t flags;               // bit 0: cursor not visible
    uint8_t unused2;
    uint16_t orig_video_ega_bx;
    uint16_t unused3;
    uint8_t orig_video_lines;
    uint8_t orig_video_isVGA;    // 1 VGA text, 0x70 EFI frame buffer
    uint16_t orig_video_points;
    uint16_t lfb_width;
    uint16_t lfb_height;
    uint16_t lfb_depth;
    uint32_t lfb_base;
    uint32_t lfb_size;
    uint16_t cl_magic;
    uint16_t cl_offset;
    uint16_t lfb_linelength;
    uint8_t red_size;
    uint8_t red_pos;
    uint8_t green_size;
    uint8_t green_pos;
    uint8_t blue_size;
    uint8_t blue_pos;
    uint8_t rsvd_size;
    uint8_t rsvd_pos;
    uint16_t vesapm_seg;
    uint16_t vesapm_off;
    uint16_t pages;
    uint16_t vesa_attributes;
    uint32_t capabilities;       // bit 0: described by the graphics output protocol
    uint32_t ext_lfb_base;
    uint8_t reserved[2];
};

static_assert(offsetof(screen_info, orig_x) == 0x00);
static_assert(offsetof(screen_info, orig_y) == 0x01);
static_assert(offsetof(screen_info, ext_mem_k) == 0x02);
static_assert(offsetof(screen_info, orig_video_page) == 0x04);
static_assert(offsetof(screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(screen_info, orig_video_cols) == 0x07);
static_assert(offsetof(screen_info, flags) == 0x08);
static_assert(offsetof(screen_info, orig_video_ega_bx) == 0x0A);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0E);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0F);
static_assert(offsetof(screen_info, orig_video_points) == 0x10);
static_assert(offsetof(screen_info, lfb_width) == 0x12);
static_assert(offsetof(screen_info, lfb_height) == 0x14);
static_assert(offsetof(screen_info, lfb_depth) == 0x16);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_size) == 0x1C);
static_assert(offsetof(screen_info, cl_magic) == 0x20);
static_assert(offsetof(screen_info, cl_offset) == 0x22);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, red_size) == 0x26);
static_assert(offsetof(screen_info, red_pos) == 0x27);
static_assert(offsetof(screen_info, green_size) == 0x28);
static_assert(offsetof(screen_info, green_pos) == 0x29);
static_assert(offsetof(screen_info, blue_size) == 0x2A);
static_assert(offsetof(screen_info, blue_pos) == 0x2B);
static_assert(offsetof(screen_info, rsvd_size) == 0x2C);
static_assert(offsetof(screen_info, rsvd_pos) == 0x2D);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2E);
static_assert(offsetof(screen_info, vesapm_off) == 0x30);
static_assert(offsetof(screen_info, pages) == 0x32);
static_assert(offsetof(screen_info, vesa_attributes) == 0x34);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3A);
static_assert(sizeof(screen_info) == 64);

// Four words returned by the processor performance-state BIOS call.
struct __attribute__((packed)) ist_info {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};
static_assert(sizeof(ist_info) == 16);

// Firmware hand-over, written when the EFI stub leaves the boot services.
struct __attribute__((packed)) efi_info {
    uint32_t efi_loader_signature;   // "EL64" or "EL32", no terminator
    uint32_t efi_systab;
    uint32_t efi_memdesc_size;
    uint32_t efi_memdesc_version;
    uint32_t efi_memmap;
    uint32_t efi_memmap_size;
    uint32_t efi_systab_hi;
    uint32_t efi_memmap_hi;
};
static_assert(offsetof(efi_info, efi_loader_signature) == 0x00);
static_assert(offsetof(efi_info, efi_systab) == 0x04);
static_assert(offsetof(efi_info, efi_memdesc_size) == 0x08);
static_assert(offsetof(efi_info, efi_memdesc_version) == 0x0C);
static_assert(offsetof(efi_info, efi_memmap) == 0x10);
static_assert(offsetof(efi_info, efi_memmap_size) == 0x14);
static_assert(offsetof(efi_info, efi_systab_hi) == 0x18);
static_assert(offsetof(efi_info, efi_memmap_hi) == 0x1C);
static_assert(sizeof(efi_info) == 32);

// One e820 memory-map entry.
struct __attribute__((packed)) e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};
static_assert(offsetof(e820_entry, addr) == 0);
static_assert(offsetof(e820_entry, size) == 8);
static_assert(offsetof(e820_entry, type) == 16);
static_assert(sizeof(e820_entry) == 20);

enum : uint32_t {
    E820_RAM = 1,
    E820_RESERVED = 2,
    E820_ACPI = 3,
    E820_NVS = 4,
    E820_UNUSABLE = 5,
    E820_PMEM = 7,
};

constexpr unsigned E820_MAX_ENTRIES = 128;

// The 16-bit boot protocol's setup header. Offsets in the comments count from
// the start of boot_params (and of the image file); the asserts below check
// them from the start of the header, which sits at 0x1F1.
struct __attribute__((packed)) setup_header {
    uint8_t setup_sects;             // 0x1F1
    uint16_t root_flags;             // 0x1F2
    uint32_t syssize;                // 0x1F4
    uint16_t ram_size;               // 0x1F8
    uint16_t vid_mode;               // 0x1FA
    uint16_t root_dev;               // 0x1FC
    uint16_t boot_flag;              // 0x1FE
    uint16_t jump;                   // 0x200
    uint32_t header;                 // 0x202 "HdrS"
    uint16_t version;                // 0x206
    uint32_t realmode_swtch;         // 0x208
    uint16_t start_sys_seg;          // 0x20C
    uint16_t kernel_version;         // 0x20E
    uint8_t type_of_loader;          // 0x210
    uint8_t loadflags;               // 0x211
    uint16_t setup_move_size;        // 0x212
    uint32_t code32_start;           // 0x214
    uint32_t ramdisk_image;          // 0x218
    uint32_t ramdisk_size;           // 0x21C
    uint32_t bootsect_kludge;        // 0x220
    uint16_t heap_end_ptr;           // 0x224
    uint8_t ext_loader_ver;          // 0x226
    uint8_t ext_loader_type;         // 0x227
    uint32_t cmd_line_ptr;           // 0x228
    uint32_t initrd_addr_max;        // 0x22C
    uint32_t kernel_alignment;       // 0x230
    uint8_t relocatable_kernel;      // 0x234
    uint8_t min_alignment;           // 0x235
    uint16_t xloadflags;             // 0x236
    uint32_t cmdline_size;           // 0x238
    uint32_t hardware_subarch;       // 0x23C
    uint64_t hardware_subarch_data;  // 0x240
    uint32_t payload_offset;         // 0x248
    uint32_t payload_length;         // 0x24C
    uint64_t setup_data;             // 0x250
    uint64_t pref_address;           // 0x258
    uint32_t init_size;              // 0x260
    uint32_t handover_offset;        // 0x264
};

constexpr size_t SETUP_HEADER_OFFSET = 0x1F1;
#define SETUP_HEADER_AT(field, off) \
    static_assert(offsetof(setup_header, field) + SETUP_HEADER_OFFSET == (off))
SETUP_HEADER_AT(setup_sects, 0x1F1);
SETUP_HEADER_AT(root_flags, 0x1F2);
SETUP_HEADER_AT(syssize, 0x1F4);
SETUP_HEADER_AT(ram_size, 0x1F8);
SETUP_HEADER_AT(vid_mode, 0x1FA);
SETUP_HEADER_AT(root_dev, 0x1FC);
SETUP_HEADER_AT(boot_flag, 0x1FE);
SETUP_HEADER_AT(jump, 0x200);
SETUP_HEADER_AT(header, 0x202);
SETUP_HEADER_AT(version, 0x206);
SETUP_HEADER_AT(realmode_swtch, 0x208);
SETUP_HEADER_AT(start_sys_seg, 0x20C);
SETUP_HEADER_AT(kernel_version, 0x20E);
SETUP_HEADER_AT(type_of_loader, 0x210);
SETUP_HEADER_AT(loadflags, 0x211);
SETUP_HEADER_AT(setup_move_size, 0x212);
SETUP_HEADER_AT(code32_start, 0x214);
SETUP_HEADER_AT(ramdisk_image, 0x218);
SETUP_HEADER_AT(ramdisk_size, 0x21C);
SETUP_HEADER_AT(bootsect_kludge, 0x220);
SETUP_HEADER_AT(heap_end_ptr, 0x224);
SETUP_HEADER_AT(ext_loader_ver, 0x226);
SETUP_HEADER_AT(ext_loader_type, 0x227);
SETUP_HEADER_AT(cmd_line_ptr, 0x228);
SETUP_HEADER_AT(initrd_addr_max, 0x22C);
SETUP_HEADER_AT(kernel_alignment, 0x230);
SETUP_HEADER_AT(relocatable_kernel, 0x234);
SETUP_HEADER_AT(min_alignment, 0x235);
SETUP_HEADER_AT(xloadflags, 0x236);
SETUP_HEADER_AT(cmdline_size, 0x238);
SETUP_HEADER_AT(hardware_subarch, 0x23C);
SETUP_HEADER_AT(hardware_subarch_data, 0x240);
SETUP_HEADER_AT(payload_offset, 0x248);
SETUP_HEADER_AT(payload_length, 0x24C);
SETUP_HEADER_AT(setup_data, 0x250);
SETUP_HEADER_AT(pref_address, 0x258);
SETUP_HEADER_AT(init_size, 0x260);
SETUP_HEADER_AT(handover_offset, 0x264);
#undef SETUP_HEADER_AT
static_assert(sizeof(setup_header) == 0x77);

// loadflags bits.
enum : uint8_t {
    LOADED_HIGH = 0x01,        // protected-mode part loaded at 0x100000
    KASLR_FLAG = 0x02,         // cleared by the decompressor; nothing sets it
    KEEP_SEGMENTS = 0x40,      // the 32-bit start keeps the loader's segments
    CAN_USE_HEAP = 0x80,       // heap_end_ptr is valid
};

// xloadflags bits.
enum : uint16_t {
    XLF_KERNEL_64 = 0x01,
    XLF_CAN_BE_LOADED_ABOVE_4G = 0x02,
    XLF_EFI_HANDOVER_32 = 0x04,
    XLF_EFI_HANDOVER_64 = 0x08,
    XLF_EFI_KEXEC = 0x10,
};

constexpr uint32_t SETUP_HEADER_MAGIC = 0x53726448;   // "HdrS"
constexpr uint16_t BOOT_PROTOCOL_VERSION = 0x020D;
constexpr uint16_t BOOT_FLAG_MAGIC = 0xAA55;

// One element of the list that starts at hdr.setup_data.
struct __attribute__((packed)) setup_data {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint8_t data[];
};
static_assert(offsetof(setup_data, next) == 0);
static_assert(offsetof(setup_data, type) == 8);
static_assert(offsetof(setup_data, len) == 12);
static_assert(offsetof(setup_data, data) == 16);
static_assert(sizeof(setup_data) == 16);

enum : uint32_t {
    SETUP_E820_EXT = 1,
    SETUP_PCI = 3,
    SETUP_EFI = 4,
};

struct __attribute__((packed)) boot_params {
    struct screen_info screen_info;          // 0x000
    uint8_t apm_bios_info[20];               // 0x040
    uint8_t pad2[12];                        // 0x054
    struct ist_info ist_info;                // 0x060
    uint8_t pad3[48];                        // 0x070
    uint8_t sys_desc_table[16];              // 0x0A0
    uint8_t pad4[16];                        // 0x0B0
    uint32_t ext_ramdisk_image;              // 0x0C0
    uint32_t ext_ramdisk_size;               // 0x0C4
    uint32_t ext_cmd_line_ptr;               // 0x0C8
    uint8_t pad5[116];                       // 0x0CC
    uint8_t edid_info[128];                  // 0x140
    struct efi_info efi_info;                // 0x1C0
    uint32_t alt_mem_k;                      // 0x1E0
    uint32_t scratch;                        // 0x1E4
    uint8_t e820_entries;                    // 0x1E8
    uint8_t eddbuf_entries;                  // 0x1E9
    uint8_t edd_mbr_sig_buf_entries;         // 0x1EA
    uint8_t kbd_status;                      // 0x1EB
    uint8_t pad6[3];                         // 0x1EC
    uint8_t sentinel;                        // 0x1EF
    uint8_t pad7;                            // 0x1F0
    struct setup_header hdr;                 // 0x1F1
    uint8_t pad8[40];                        // 0x268
    uint32_t edd_mbr_sig_buffer[16];         // 0x290
    struct e820_entry e820_map[E820_MAX_ENTRIES];  // 0x2D0
    uint8_t pad9[48];                        // 0xCD0
    uint8_t eddbuf[492];                     // 0xD00
    uint8_t pad10[276];                      // 0xEEC
};

static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(boot_params, ist_info) == 0x060);
static_assert(offsetof(boot_params, sys_desc_table) == 0x0A0);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0C0);
static_assert(offsetof(boot_params, ext_ramdisk_size) == 0x0C4);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0C8);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_info) == 0x1C0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1E0);
static_assert(offsetof(boot_params, scratch) == 0x1E4);
static_assert(offsetof(boot_params, e820_entries) == 0x1E8);
static_assert(offsetof(boot_params, eddbuf_entries) == 0x1E9);
static_assert(offsetof(boot_params, edd_mbr_sig_buf_entries) == 0x1EA);
static_assert(offsetof(boot_params, kbd_status) == 0x1EB);
static_assert(offsetof(boot_params, sentinel) == 0x1EF);
static_assert(offsetof(boot_params, hdr) == SETUP_HEADER_OFFSET);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_map) == 0x2D0);
static_assert(offsetof(boot_params, eddbuf) == 0xD00);
static_assert(sizeof(boot_params) == 4096);

// The ranges that a non-zero sentinel marks as untrustworthy: a loader that
// filled the record by copying the image's first sector brought the image's
// 0xFF at `sentinel` along, and garbage with it.
struct boot_params_range {
    uint16_t start;
    uint16_t length;
};

inline constexpr boot_params_range unreliable_boot_params_ranges[] = {
    {0x0C0, 256},   // ext_ramdisk_image .. edid_info
    {0x1EB, 6},     // kbd_status .. the byte before setup_sects
    {0x268, 40},    // after the setup header
    {0xCD0, 48},    // after e820_map
    {0xEEC, 276},   // after eddbuf, to the end
};

// Sentinel repair, shared by the decompressor (on the record in place) and
// the kernel (on its copy). Clears `sentinel` itself too.
inline void clear_unreliable_boot_params(boot_params *bp)
{
    if (bp->sentinel == 0)
        return;
    volatile uint8_t *base = reinterpret_cast<volatile uint8_t *>(bp);
    for (const boot_params_range &r : unreliable_boot_params_ranges)
        for (uint16_t i = 0; i < r.length; i++)
            base[r.start + i] = 0;
}

// 64-bit values split over an old 32-bit field and its ext_ partner.
inline uint64_t boot_params_cmd_line(const boot_params *bp)
{
    return bp->hdr.cmd_line_ptr | (uint64_t(bp->ext_cmd_line_ptr) << 32);
}
