// The 16-bit road: the image loaded as the 16-bit boot protocol says (boot
// sector and setup in one real-mode segment, the protected-mode part at
// 0x100000) and entered in real mode at the setup, with the knobs of a
// careless or old boot loader.
#pragma once

#include <stdint.h>

struct road_16_options {
    bool chosen = false;          // road=16
    bool a20_off = false;         // a20off: A20 masked at the jump
    bool short_setup = false;     // shortsetup: one setup sector too few
    bool no_heap = false;         // noheap: loadflags bit 7 clear
    bool old_cmdline = false;     // oldcmdline=OFFSET: cl_magic/cl_offset, cmd_line_ptr 0
    uint16_t cl_offset = 0;
    bool own_stack = false;       // stack=SEG:OFF outside the setup segment
    uint16_t stack_segment = 0, stack_pointer = 0;
    bool hook = false;            // hook: a realmode_swtch routine
};

// Takes one of the options above at `s` (and moves past it); false when
// `s` is none of them.
bool parse_road_16_option(const char *&s, road_16_options &opt);
[[noreturn]] void boot_image_16(const road_16_options &opt, const uint8_t *image, uint32_t size,
                                const char *command_line);
