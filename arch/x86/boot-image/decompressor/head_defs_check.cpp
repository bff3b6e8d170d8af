// Compile-time check that the boot_params offsets the assembly files use
// (head_defs.h) are those of the record. Produces no code.
#include <stddef.h>

#include <asm/bootparam.h>

#include "head_defs.h"

static_assert(BP_SCRATCH_END == offsetof(boot_params, scratch) + sizeof(boot_params::scratch));
static_assert(BP_LOADFLAGS == SETUP_HEADER_OFFSET + offsetof(setup_header, loadflags));
static_assert(BP_KERNEL_ALIGNMENT == SETUP_HEADER_OFFSET + offsetof(setup_header, kernel_alignment));
static_assert(LOADFLAGS_KEEP_SEGMENTS == KEEP_SEGMENTS);

// The heads' alignment rule and the one C++ asks (kernel_address.h).
#include "kernel_address.h"
static_assert(KERNEL_ALIGNMENT_MIN == boot::kernel_alignment_min);
