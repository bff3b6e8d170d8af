// Temporary: the steps whose files are still being written.
#pragma once

#include <stdint.h>

void video_mode_setup();
