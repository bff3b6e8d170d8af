// Memory detection through the BIOS: the E820h address map, E801h and 88h,
// each into a field of its own in the setup's record.
#pragma once

#include <asm/bootparam.h>

// Where every E820h reply is received (ES:DI) before it is stored.
extern struct e820_entry e820_reply_buffer;

void query_bios_memory();
