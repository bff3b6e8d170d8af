// A 4 MiB window onto physical memory through two 2 MiB pages of the kernel's
// own tables: enough for the record and the command line wherever the boot
// put them, which the identity map of the kernel's image does not cover.
#include <asm/hw.h>

#include "layout.h"
#include "setup.h"

extern "C" uint64_t early_window_pgt[512];

const uint8_t *early_phys_window(uint64_t address, uint32_t length)
{
    (void)length;   // at most 2 MiB, so two pages from the page holding `address` suffice
    uint64_t page = address & ~uint64_t(PMD_SIZE - 1);
    for (uint64_t i = 0; i < 2; i++) {
        early_window_pgt[i] = (page + i * PMD_SIZE) | PTE_PRESENT | PTE_WRITE | PTE_LARGE;
        hw::invlpg(EARLY_WINDOW_BASE + i * PMD_SIZE);
    }
    return reinterpret_cast<const uint8_t *>(EARLY_WINDOW_BASE + (address - page));
}
