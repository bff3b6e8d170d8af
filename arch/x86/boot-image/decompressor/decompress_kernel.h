// The decompressor's central step, called once by the relocated head.
#pragma once

#include <stdint.h>

#include <asm/bootparam.h>

// Readies the record and the consoles, inflates the gzip payload to `output`
// (a multiple of 2 MiB), moves the kernel's segments into place and returns
// the kernel's entry, which is `output` itself. Never returns on failure.
extern "C" uint64_t decompress_kernel(boot_params *bp, uint8_t *heap, const uint8_t *payload,
                                      uint64_t payload_length, uint64_t output);
