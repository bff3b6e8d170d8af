// Temporary: weak stand-ins for steps whose files are still being written.
#include "pending_steps.h"

__attribute__((weak)) void video_mode_setup() {}
