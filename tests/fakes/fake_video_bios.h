// A video BIOS for the fake PC (INT 10h on fake::pc()): BIOS modes that a test
// lists, with the BIOS data area, the text buffer, the cursor and the VGA and
// CRT registers kept the way a set of that mode leaves them; the EGA and VGA
// information functions; fonts and scan lines; and a VESA BIOS Extensions
// interface (functions 00h-02h) with a scripted mode list. Every call is in
// fake::pc().bios_log.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include <setup/bios_call.h>

#include "fake_crtc.h"
#include "fake_vga.h"

namespace fake {

enum class adapter { cga_mda_hgc, ega, vga };

struct bios_mode {
    uint16_t cols;
    uint16_t rows;     // at the adapter's standard font
    bool text = true;
};

struct vbe_mode {
    uint16_t number;
    uint16_t attributes;   // bit 0 supported, bit 2 BIOS text output, bit 4 graphics
    uint16_t x;
    uint16_t y;
    bool sets = true;      // function 02h accepts it
};

// VESA BIOS Extensions: absent unless `present`.
struct vbe_interface {
    bool present = false;
    char signature[4] = {'V', 'E', 'S', 'A'};
    uint16_t version = 0x0200;    // from 0x0200 on, function 00h fills a 512-byte block
    uint16_t info_ax = 0x004F;     // what function 00h returns in AX
    std::vector<vbe_mode> modes;
    // The list of mode numbers that function 00h points to: by default the
    // modes above, then 0xFFFF, in ROM at 0xC000:0x0200; a test may give the
    // raw words instead (a list without its end mark, say).
    bool list_raw = false;
    std::vector<uint16_t> list_words;
    bool list_in_info_block = false;   // at offset 0x22 of the caller's buffer
    int32_t mode_set = -1;             // last mode that function 02h set
};

struct video_bios_state {
    adapter kind = adapter::vga;
    // The modes that AH=00h takes; any other number leaves the mode alone,
    // unless `falls_back` names a mode it lands in instead.
    std::map<uint8_t, bios_mode> modes;
    std::map<uint8_t, uint8_t> falls_back;
    uint8_t mode = 3;          // as AH=0Fh reports it (bit 7 included)
    uint8_t page = 0;
    uint16_t cursor = 0;       // DX of page 0: row << 8 | column
    uint16_t cursor_shape = 0x0607;
    uint16_t scan_lines = 400; // of the text modes; AX=1201h BL=30h makes it 350 at the next set
    uint16_t next_scan_lines = 0;
    uint16_t char_height = 16;

    vbe_interface vbe;
    uint32_t mode_sets = 0;                // AH=00h calls
};

class video_bios {
public:
    // Installs INT 10h on fake::pc() and attaches the VGA registers and CRT
    // controllers to the port bus; the BIOS is then in `initial`'s mode with
    // the data area filled, without a set being counted.
    explicit video_bios(adapter kind = adapter::vga);

    video_bios_state state;
    vga_registers vga;
    crtc colour_crtc{0x3D4};
    crtc mono_crtc{0x3B4};

    // Host objects of the setup that the code hands to the BIOS as ES:DI:
    // on the host they lie outside the fake setup segment, so a buffer
    // address of ES = the setup segment and DI = ds_offset(object) reaches
    // the object itself. A block longer than the object throws
    // buffer_overrun.
    struct setup_buffer {
        void *object;
        uint32_t size;
    };
    std::vector<setup_buffer> setup_buffers;
    struct buffer_overrun {};

    // The standard modes of the adapter class, as a BIOS of it takes them.
    static std::map<uint8_t, bios_mode> standard_modes(adapter kind);
    // Puts the BIOS into `mode` as a set would, without logging a call.
    void enter_mode(uint8_t mode);
    // The text buffer of the current mode (0xB0000 for mode 7, else 0xB8000).
    uint16_t *text_buffer();
    // Writes `text` at the start of row `row` of the text buffer, attribute 0x07.
    void put_text(uint32_t row, const char *text);
    // The 16-bit INT 10h calls made with function `ah` (0x00 mode sets, ...).
    std::vector<bios_registers> calls(uint8_t ah) const;

private:
    void service(bios_registers &regs);
    void set_mode(uint8_t requested);
    void load_font(uint8_t height);
    void vbe_service(bios_registers &regs);
    uint8_t *caller_buffer(uint16_t es, uint16_t di, uint32_t size);
};

} // namespace fake
