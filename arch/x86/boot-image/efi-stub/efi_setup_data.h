// The setup_data chain of the boot parameters.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>
#include <asm/hw.h>

// Links `record` (next already 0) behind the last record of the chain.
inline void efi_setup_data_append(boot_params *bp, uint64_t record)
{
    if (bp->hdr.setup_data == 0) {
        bp->hdr.setup_data = record;
        return;
    }
    setup_data *last = reinterpret_cast<setup_data *>(hw::phys(bp->hdr.setup_data));
    while (last->next)
        last = reinterpret_cast<setup_data *>(hw::phys(last->next));
    last->next = record;
}
