// Temporary: the steps whose files are still being written.
#pragma once

#include <stdint.h>

int32_t report_cpu_fitness();
void query_bios_memory();
void video_mode_setup();
int32_t open_a20_gate();
