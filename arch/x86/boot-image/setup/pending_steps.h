// Temporary: the steps whose files are still being written.
#pragma once

#include <stdint.h>

int32_t report_cpu_fitness();
void query_bios_memory();
void video_mode_setup();
