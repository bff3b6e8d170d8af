// The kernel's copy of the boot-parameters record and of the command line.
#include "kernel_string.h"
#include "setup.h"

struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];

// The record is not validated: the copy is what the boot handed over, less
// the ranges that a non-zero sentinel marks as untrustworthy. The command
// line is copied whole, without looking for its NUL, so a loader's command
// line must end within COMMAND_LINE_SIZE bytes.
void copy_bootdata(uint64_t real_mode_data)
{
    memcpy(&boot_params, early_phys_window(real_mode_data, sizeof(struct boot_params)),
           sizeof(struct boot_params));
    if (boot_params.sentinel != 0)
        clear_unreliable_boot_params(&boot_params);

    uint64_t command_line = boot_params_cmd_line(&boot_params);
    if (command_line != 0)
        memcpy(boot_command_line, early_phys_window(command_line, COMMAND_LINE_SIZE),
               COMMAND_LINE_SIZE);
}
