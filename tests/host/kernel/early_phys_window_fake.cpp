// Host stand-in for the kernel's window onto physical memory: addresses are
// host pointers, and every window is recorded for the tests to inspect.
#include "setup.h"

#include "early_phys_window_fake.h"

std::vector<phys_window_request> phys_window_requests;

const uint8_t *early_phys_window(uint64_t address, uint32_t length)
{
    phys_window_requests.push_back({address, length});
    return reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
}
