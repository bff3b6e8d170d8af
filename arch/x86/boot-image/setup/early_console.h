// The setup's early serial console: an 8250/16550 UART named by the
// "earlyprintk" or "console" option.
#pragma once

#include <stdint.h>

// Called once, after the header copy: programs the UART the command line
// names, if any, and makes it a copy of the setup's output.
void early_console_setup();
// 8N1 at `baud` on the UART at `port`, which becomes early_serial_port.
void serial_port_init(uint32_t port, uint32_t baud);
