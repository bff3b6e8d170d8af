// The setup's text output: the BIOS screen, copied to the early serial port
// when there is one; and the halt after a fatal message.
#pragma once

extern "C" {
// Writes c; a newline goes out as CR LF.
void setup_putchar(char c);
void setup_puts(const char *text);
// HLT forever, with interrupts as they are.
[[noreturn]] void setup_halt();
}
