/*
 * Shares the log of requested windows, kept in call order.
 */
#pragma once

#include <stdint.h>

#include <vector>

struct phys_window_request {
    uint64_t address;
    uint32_t length;
};

extern std::vector<phys_window_request> phys_window_requests;
