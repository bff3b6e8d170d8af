/* Constants shared by the setup's assembly files; setup_main.cpp checks the
 * record offsets against asm/bootparam.h. */
#pragma once

/* The setup header inside the setup segment (the same offsets as in
 * boot_params). */
#define HDR_LOADFLAGS        0x211
#define HDR_HEAP_END_PTR     0x224
#define LOADFLAGS_CAN_USE_HEAP 0x80

#define SETUP_STACK_SIZE     0x200
#define SETUP_SIGNATURE      0x5A5AAA55

/* pm_descriptor_table selectors */
#define PM_CODE_SELECTOR     0x10
#define PM_DATA_SELECTOR     0x18
#define PM_TSS_SELECTOR      0x20
