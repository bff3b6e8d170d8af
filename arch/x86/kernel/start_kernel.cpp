// Where the rest of the kernel takes over. This build of the kernel ends its
// start here.
#include <asm/hw.h>

#include "setup.h"

extern "C" [[noreturn]] void start_kernel()
{
    hw::halt_forever();
}
