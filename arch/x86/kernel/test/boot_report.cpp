// The test kernel's report: what it received from the boot, as lines
// "REPORT key=value" on COM1, then an exit of QEMU through isa-debug-exit.
// Values are hexadecimal with 0x, except the command line (a quoted text
// with \\, \" and \xHH escapes) and decimal counts named *.len or *.count.
#include <asm/hw.h>

#include "kernel_string.h"
#include "layout.h"
#include "setup.h"
#include "test/entry_snapshot.h"
#include "test/loader_mailbox.h"

extern "C" uint8_t __kernel_image_span[], _end[];

// Filled by startup_64 before the BSS is cleared, so it lives in the data.
__attribute__((section(".data"))) entry_snapshot entry_snapshot_record;

namespace {

constexpr uint16_t COM1 = 0x3F8;
constexpr uint16_t DEBUG_EXIT_PORT = 0xF4;
// QEMU exits with (value << 1) | 1 = 33.
constexpr uint8_t DEBUG_EXIT_VALUE = 0x10;

// Stays zero unless something fails to clear the BSS. Its 1 MiB makes the
// kernel's memory image reach over the decompressor's relocated copy, whose
// stack and page tables are in use at the entry: startup_64 must leave them
// before the BSS is cleared.
uint8_t bss_probe[0x100000];

constexpr uint64_t NOT_MAPPED = ~0ull;
constexpr uint64_t ADDRESS_MASK = 0x000FFFFFFFFFF000ull;

// Where the kernel's own page tables take `virt`, walked by hand. The
// tables lie in the kernel's image, so their physical addresses are seen
// through the high mapping.
uint64_t translate(uint64_t virt)
{
    uint64_t table;
    asm volatile("mov %%cr3, %0" : "=r"(table));
    table &= ADDRESS_MASK;
    for (int shift = 39; shift >= 21; shift -= 9) {
        const uint64_t *entries = reinterpret_cast<const uint64_t *>(
            table - phys_load_offset + START_KERNEL_MAP);
        uint64_t entry = entries[(virt >> shift) & 511];
        if (!(entry & PTE_PRESENT))
            return NOT_MAPPED;
        if (shift == 21)
            return (entry & ADDRESS_MASK & ~uint64_t(PMD_SIZE - 1)) | (virt & (PMD_SIZE - 1));
        table = entry & ADDRESS_MASK;
    }
    return NOT_MAPPED;
}

// 115200 baud 8N1, FIFOs off: the report must not depend on the boot's setup.
void serial_init()
{
    hw::outb(0x00, COM1 + 1);
    hw::outb(0x80, COM1 + 3);
    hw::outb(0x01, COM1 + 0);
    hw::outb(0x00, COM1 + 1);
    hw::outb(0x03, COM1 + 3);
    hw::outb(0x00, COM1 + 2);
    hw::outb(0x03, COM1 + 4);
}

// CRC-32 carried over several pieces: start with 0xFFFFFFFF, invert at the end.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return crc;
}

uint32_t crc32(const uint8_t *data, uint32_t length) { return ~crc32_update(0xFFFFFFFF, data, length); }

void decimal(uint64_t value)
{
    char digits[21];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        early_serial_putc(digits[--n]);
}

void report(const char *key, uint64_t value)
{
    early_serial_puts("REPORT ");
    early_serial_puts(key);
    early_serial_putc('=');
    early_serial_hex(value);
    early_serial_putc('\n');
}

void report_count(const char *key, uint64_t value)
{
    early_serial_puts("REPORT ");
    early_serial_puts(key);
    early_serial_putc('=');
    decimal(value);
    early_serial_putc('\n');
}

void report_bytes(const char *key, const uint8_t *bytes, uint32_t length)
{
    early_serial_puts("REPORT ");
    early_serial_puts(key);
    early_serial_putc('=');
    for (uint32_t i = 0; i < length; i++) {
        early_serial_putc("0123456789abcdef"[bytes[i] >> 4]);
        early_serial_putc("0123456789abcdef"[bytes[i] & 0xF]);
    }
    early_serial_putc('\n');
}

void report_command_line()
{
    uint32_t length = 0;
    while (length < COMMAND_LINE_SIZE && boot_command_line[length])
        length++;
    report_count("cmdline.len", length);
    early_serial_puts("REPORT cmdline=\"");
    for (uint32_t i = 0; i < length; i++) {
        uint8_t c = static_cast<uint8_t>(boot_command_line[i]);
        if (c == '\\' || c == '"') {
            early_serial_putc('\\');
            early_serial_putc(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            early_serial_putc(static_cast<char>(c));
        } else {
            early_serial_puts("\\x");
            early_serial_putc("0123456789abcdef"[c >> 4]);
            early_serial_putc("0123456789abcdef"[c & 0xF]);
        }
    }
    early_serial_puts("\"\n");
}

void report_entry()
{
    const entry_snapshot &e = entry_snapshot_record;
    report("entry.run_address", e.run_address);
    report("entry.tsc", e.tsc);
    report("entry.rsi", e.rsi);
    report("entry.rsp", e.rsp);
    report("entry.rflags", e.rflags);
    report("entry.if", (e.rflags >> 9) & 1);
    report("entry.df", (e.rflags >> 10) & 1);
    report("entry.cs", e.cs);
    report("entry.ds", e.ds);
    report("entry.es", e.es);
    report("entry.ss", e.ss);
    report("entry.fs", e.fs);
    report("entry.gs", e.gs);
    report("entry.tr", e.tr);
    report("entry.gdtr_base", e.gdtr_base);
    report("entry.gdtr_limit", e.gdtr_limit);
    report("entry.cr0", e.cr0);
    report("entry.cr3", e.cr3);
    report("entry.cr4", e.cr4);
    report("entry.efer", e.efer);
}

void report_kernel_state()
{
    uint64_t cr0, cr3, cr4, rsp;
    uint16_t cs, ss;
    asm volatile("mov %%cr0, %0" : "=r"(cr0));
    asm volatile("mov %%cr3, %0" : "=r"(cr3));
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    asm volatile("mov %%rsp, %0" : "=r"(rsp));
    asm volatile("mov %%cs, %0" : "=r"(cs));
    asm volatile("mov %%ss, %0" : "=r"(ss));
    report("kernel.load_offset", phys_load_offset);
    report("kernel.cs", cs);
    report("kernel.ss", ss);
    report("kernel.rsp", rsp);
    report("kernel.cr0", cr0);
    report("kernel.cr3", cr3);
    report("kernel.cr4", cr4);
    bool clear = true;
    for (uint8_t b : bss_probe)
        clear = clear && b == 0;
    report("kernel.bss_clear", clear);
    // Both ends of the identity map of the load area, and the last byte of
    // the image on the high mapping.
    uint64_t span = reinterpret_cast<uint64_t>(__kernel_image_span);
    uint64_t run = entry_snapshot_record.run_address;
    report("kernel.image_span", span);
    report("kernel.identity_first", translate(run));
    report("kernel.identity_last", translate(run + span - 1));
    report("kernel.high_last", translate(reinterpret_cast<uint64_t>(_end) - 1));
}

void report_boot_params()
{
    const struct boot_params &bp = boot_params;
    const setup_header &h = bp.hdr;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&bp);

    report("bp.orig_x", bp.screen_info.orig_x);
    report("bp.orig_y", bp.screen_info.orig_y);
    report("bp.orig_video_mode", bp.screen_info.orig_video_mode);
    report("bp.orig_video_cols", bp.screen_info.orig_video_cols);
    report("bp.orig_video_lines", bp.screen_info.orig_video_lines);
    report("bp.orig_video_isVGA", bp.screen_info.orig_video_isVGA);
    report("bp.ext_mem_k", bp.screen_info.ext_mem_k);
    report("bp.ist_info.eax", bp.ist_info.eax);
    report("bp.ext_ramdisk_image", bp.ext_ramdisk_image);
    report("bp.ext_ramdisk_size", bp.ext_ramdisk_size);
    report("bp.ext_cmd_line_ptr", bp.ext_cmd_line_ptr);
    report_bytes("bp.edid_info", bp.edid_info, 8);
    report("bp.efi_loader_signature", bp.efi_info.efi_loader_signature);
    report("bp.efi_systab", bp.efi_info.efi_systab);
    report("bp.alt_mem_k", bp.alt_mem_k);
    report("bp.scratch", bp.scratch);
    report("bp.e820_entries", bp.e820_entries);
    report("bp.kbd_status", bp.kbd_status);
    report("bp.sentinel", bp.sentinel);
    report("bp.setup_sects", h.setup_sects);
    report("bp.root_flags", h.root_flags);
    report("bp.syssize", h.syssize);
    report("bp.vid_mode", h.vid_mode);
    report("bp.boot_flag", h.boot_flag);
    report("bp.header", h.header);
    report("bp.version", h.version);
    report("bp.type_of_loader", h.type_of_loader);
    report("bp.loadflags", h.loadflags);
    report("bp.code32_start", h.code32_start);
    report("bp.ramdisk_image", h.ramdisk_image);
    report("bp.ramdisk_size", h.ramdisk_size);
    report("bp.cmd_line_ptr", h.cmd_line_ptr);
    report("bp.kernel_alignment", h.kernel_alignment);
    report("bp.relocatable_kernel", h.relocatable_kernel);
    report("bp.xloadflags", h.xloadflags);
    report("bp.cmdline_size", h.cmdline_size);
    report("bp.payload_offset", h.payload_offset);
    report("bp.payload_length", h.payload_length);
    report("bp.setup_data", h.setup_data);
    report("bp.pref_address", h.pref_address);
    report("bp.init_size", h.init_size);
    report("bp.handover_offset", h.handover_offset);
    for (unsigned i = 0; i < bp.e820_entries && i < E820_MAX_ENTRIES; i++) {
        const e820_entry &m = bp.e820_map[i];
        early_serial_puts("REPORT bp.e820.");
        decimal(i);
        early_serial_putc('=');
        early_serial_hex(m.addr);
        early_serial_putc(',');
        early_serial_hex(m.size);
        early_serial_putc(',');
        early_serial_hex(m.type);
        early_serial_putc('\n');
    }
    uint64_t unreliable_nonzero = 0;
    for (const boot_params_range &r : unreliable_boot_params_ranges)
        for (uint16_t i = 0; i < r.length; i++)
            unreliable_nonzero += bytes[r.start + i] != 0;
    report_count("bp.unreliable_nonzero.count", unreliable_nonzero);
    report("bp.crc32", crc32(bytes, sizeof(struct boot_params)));
    // The record as it still lies where the boot left it.
    report("record.crc32",
           crc32(early_phys_window(entry_snapshot_record.rsi, sizeof(struct boot_params)),
                 sizeof(struct boot_params)));
}

// What the real-mode setup stored from the BIOS beyond the record's common
// fields (the initrd's CRC is reported with the EFI hand-over below).
void report_bios_road()
{
    const struct boot_params &bp = boot_params;
    report("bp.ist_info.edx", bp.ist_info.edx);
    report("bp.sys_desc_table.length", uint64_t(bp.sys_desc_table[0]) | uint64_t(bp.sys_desc_table[1]) << 8);
}

// The firmware memory map that the EFI stub hands over in efi_info, one
// line per descriptor (type, start, pages) at the firmware's stride.
void report_efi_info()
{
    const struct efi_info &e = boot_params.efi_info;
    report("bp.efi_systab_hi", e.efi_systab_hi);
    report("bp.efi_memdesc_size", e.efi_memdesc_size);
    report("bp.efi_memdesc_version", e.efi_memdesc_version);
    report("bp.efi_memmap", e.efi_memmap);
    report("bp.efi_memmap_hi", e.efi_memmap_hi);
    report("bp.efi_memmap_size", e.efi_memmap_size);
    uint64_t map = (uint64_t(e.efi_memmap_hi) << 32) | e.efi_memmap;
    if (!map || e.efi_memdesc_size < 32 || e.efi_memmap_size > 0x100000)
        return;
    for (uint32_t i = 0; i < e.efi_memmap_size / e.efi_memdesc_size; i++) {
        uint8_t d[32];
        memcpy(d, early_phys_window(map + uint64_t(i) * e.efi_memdesc_size, sizeof(d)), sizeof(d));
        uint32_t type;
        uint64_t start, pages;
        memcpy(&type, d, 4);
        memcpy(&start, d + 8, 8);
        memcpy(&pages, d + 24, 8);
        early_serial_puts("REPORT efi.desc.");
        decimal(i);
        early_serial_putc('=');
        early_serial_hex(type);
        early_serial_putc(',');
        early_serial_hex(start);
        early_serial_putc(',');
        early_serial_hex(pages);
        early_serial_putc('\n');
    }
}

// What an EFI boot hands over besides the memory map: the graphics frame
// buffer, the setup_data list (type and length of each record) and the CRC
// of the ramdisk as it lies in memory.
void report_efi_handover()
{
    const struct screen_info &si = boot_params.screen_info;
    report("si.lfb_base", (uint64_t(si.ext_lfb_base) << 32) | si.lfb_base);
    report("si.lfb_size", si.lfb_size);
    report("si.lfb_width", si.lfb_width);
    report("si.lfb_height", si.lfb_height);
    report("si.lfb_depth", si.lfb_depth);
    report("si.lfb_linelength", si.lfb_linelength);

    uint64_t next = boot_params.hdr.setup_data;
    for (unsigned i = 0; next && i < 64; i++) {
        struct setup_data record;
        memcpy(&record, early_phys_window(next, sizeof(record)), sizeof(record));
        early_serial_puts("REPORT setup_data.");
        decimal(i);
        early_serial_putc('=');
        early_serial_hex(record.type);
        early_serial_putc(',');
        early_serial_hex(record.len);
        early_serial_putc('\n');
        next = record.next;
    }

    uint64_t image = (uint64_t(boot_params.ext_ramdisk_image) << 32) | boot_params.hdr.ramdisk_image;
    uint64_t size = (uint64_t(boot_params.ext_ramdisk_size) << 32) | boot_params.hdr.ramdisk_size;
    if (!image || !size)
        return;
    constexpr uint32_t piece = 0x100000;
    uint32_t crc = 0xFFFFFFFF;
    for (uint64_t done = 0; done < size; done += piece) {
        uint32_t n = static_cast<uint32_t>(size - done < piece ? size - done : piece);
        crc = crc32_update(crc, early_phys_window(image + done, n), n);
    }
    report("initrd.crc32", ~crc);
}

// The rest of the text screen's description, as the setup's video step
// left it.
void report_screen_details()
{
    const screen_info &s = boot_params.screen_info;
    report("bp.orig_video_page", s.orig_video_page);
    report("bp.orig_video_points", s.orig_video_points);
    report("bp.orig_video_ega_bx", s.orig_video_ega_bx);
    report("bp.screen_flags", s.flags);
}

void report_loader_mailbox()
{
    loader_mailbox mailbox;
    memcpy(&mailbox, early_phys_window(LOADER_MAILBOX_ADDRESS, sizeof(mailbox)), sizeof(mailbox));
    if (mailbox.magic == LOADER_MAILBOX_MAGIC)
        report("loader.tsc", mailbox.tsc_at_jump);
}

} // namespace

extern "C" [[noreturn]] void start_kernel()
{
    serial_init();
    early_serial_puts("REPORT begin=1\n");
    report_entry();
    report_kernel_state();
    report_loader_mailbox();
    report_boot_params();
    report_bios_road();
    report_efi_info();
    report_efi_handover();
    report_screen_details();
    report_command_line();
    early_serial_puts("REPORT end=1\n");
    hw::outb(DEBUG_EXIT_VALUE, DEBUG_EXIT_PORT);
    hw::halt_forever();
}
