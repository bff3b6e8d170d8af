// The kernel's start-up, from startup_64 to the hand-over to the rest of the
// kernel: what the start routines share.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

constexpr uint32_t COMMAND_LINE_SIZE = 2048;

extern "C" {

// The kernel's own copy of the record; after copy_bootdata the kernel reads
// only this. The variable hides the type's plain name: write `struct
// boot_params` for the type in code that sees both.
extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];

// Run address of startup_64 minus the address it is linked at; set by
// startup_64 before anything else.
extern uint64_t phys_load_offset;

[[noreturn]] void x86_64_start_kernel(uint64_t real_mode_data);
[[noreturn]] void x86_64_start_reservations(uint64_t real_mode_data);
void copy_bootdata(uint64_t real_mode_data);

// The rest of the kernel's start, after the boot data is safe.
[[noreturn]] void start_kernel();

// Reached from the early exception stubs; reports and halts.
[[noreturn]] void early_exception(uint64_t vector, uint64_t error_code, uint64_t rip);
}

// Points at `length` (at most 2 MiB) bytes of physical memory at `address`.
// The view is a window of the kernel's page tables and stays valid only until
// the next call.
const uint8_t *early_phys_window(uint64_t address, uint32_t length);

void early_idt_install();

// COM1 output for reports that come before any console: polls the
// transmitter, sends "\n" as "\r\n". The port is used as the boot left it.
void early_serial_putc(char c);
void early_serial_puts(const char *s);
void early_serial_hex(uint64_t value);
