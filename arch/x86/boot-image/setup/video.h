// The video step of the setup: the three text-mode drivers and their table,
// the screen record for the kernel, and the mode selection with its menu.
#pragma once

#include <stdint.h>

// Mode numbers (vid_mode, or typed in the menu).
enum : uint16_t {
    vmode_normal = 0xFFFF,     // stands for vmode_80x25
    vmode_extended = 0xFFFE,   // stands for vmode_8x8_font
    vmode_ask = 0xFFFD,        // prompt and menu
    vmode_recalc = 0x8000,     // recompute the vertical display end after the set

    vmode_80x25 = 0x0F00,
    vmode_8x8_font = 0x0F01,
    vmode_80x43 = 0x0F02,
    vmode_80x28 = 0x0F03,
    vmode_current = 0x0F04,    // keep the BIOS mode
    vmode_80x30 = 0x0F05,
    vmode_80x34 = 0x0F06,
    vmode_80x60 = 0x0F07,

    vmode_bios_base = 0x0100,  // + BIOS mode number
    vmode_vbe_base = 0x0200,   // + VBE mode number
};

// One listed mode; lists are contiguous arrays of these.
struct video_mode_entry {
    uint16_t id;
    uint16_t cols;
    uint16_t rows;
    uint16_t depth;   // 0: text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_driver {
    const char *name;                                  // the menu's type column
    int32_t (*set_mode)(const video_mode_entry *entry);   // 0, or -1 on refusal
    int32_t (*probe)();                                // builds the list, returns its length
    const video_mode_entry *modes;
    int32_t mode_count;
    uint32_t probe_level;                              // 0 at the start, 1 on a scan request
    uint16_t range_first;                              // numbers taken without a list entry
    uint16_t range_count;
};

constexpr uint32_t video_driver_count = 3;
// Text adapter, VBE, BIOS: the order of the menu, the look-ups and probing.
extern video_driver video_drivers[video_driver_count];

enum : int32_t {
    adapter_cga_mda_hgc = 0,
    adapter_ega = 1,
    adapter_vga = 2,
};

// State of the video step, zero at setup entry.
extern int32_t adapter_class;
extern uint32_t override_cols;    // size of the last text-adapter or VBE set;
extern uint32_t override_rows;    // 0: believe the BIOS data area
extern uint32_t restore_needed;   // some driver changed the BIOS mode
extern uint16_t text_buffer_segment;
extern uint8_t probe_done[2];       // one flag per probe level: a probe runs once

// Drivers (video_drivers.cpp and one file per driver).
void probe_video_drivers(uint32_t level);
bool mode_id_listed(uint16_t id);
int32_t text_adapter_probe();
int32_t text_adapter_set_mode(const video_mode_entry *entry);
int32_t vbe_text_probe();
int32_t vbe_text_set_mode(const video_mode_entry *entry);
int32_t bios_mode_scan();
int32_t bios_driver_set_mode(const video_mode_entry *entry);
int32_t bios_try_mode(uint8_t mode);
// Buffers of VBE functions 00h (controller information) and 01h (mode
// information). A VBE 2.0 BIOS may fill the whole 512-byte controller block
// even when asked for the 256 bytes of VBE 1.2.
extern uint8_t vbe_info_buffer[512];
extern uint8_t vbe_mode_buffer[256];

// Fonts and CRT controller programming (video_fonts.cpp, video_crtc.cpp).
void load_font_8x8();
void load_font_8x14();
uint16_t crtc_port();
void program_480_lines();
void set_vertical_display_end(uint32_t lines);
void recalc_vertical_display_end();

// The screen record for the kernel (screen_info.cpp).
void record_cursor();
void record_screen_parameters();

// The screen's text across the mode change (screen_capture.cpp).
struct saved_screen_record {
    int32_t cols;
    int32_t rows;
    int32_t cursor_x;
    int32_t cursor_y;
    uint16_t *cells;   // in the setup heap; null when it had no room
};
extern saved_screen_record saved_screen;
void capture_screen();
void redraw_screen();

// Keyboard and clock, each one BIOS call (keyboard.cpp).
bool key_waiting();
uint8_t read_key();
int32_t rtc_seconds();   // -1: the BIOS could not read the clock
uint8_t read_key_timeout();
void drain_keyboard();

// Mode selection (video_mode.cpp, video_menu.cpp).
void video_mode_setup();
int32_t apply_video_mode(uint16_t number);
uint16_t interactive_mode_choice();
void list_video_modes();
int32_t read_mode_entry(uint32_t *value);

// Where a list built on the heap starts: the next free heap byte, rounded up
// to an even offset. Its entries are then taken one by one from the heap.
video_mode_entry *heap_mode_list();
