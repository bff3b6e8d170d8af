// The early serial console: an 8250/16550 UART named by the "earlyprintk" or
// "console" option of the boot command line.
#pragma once

#include <stdint.h>

namespace boot {

void early_console_setup();
// Programs the UART at `port` for 8N1 at `baud` and makes it the console.
void serial_port_init(uint32_t port, uint32_t baud);

} // namespace boot
