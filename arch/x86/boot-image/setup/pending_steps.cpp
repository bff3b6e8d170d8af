// Temporary: weak stand-ins for steps whose files are still being written.
#include "pending_steps.h"

__attribute__((weak)) int32_t report_cpu_fitness() { return 0; }
__attribute__((weak)) void query_bios_memory() {}
__attribute__((weak)) void video_mode_setup() {}
