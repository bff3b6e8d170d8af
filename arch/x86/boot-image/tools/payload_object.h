// The payload as the object file the decompressor is linked with: an ELF64
// relocatable file whose one section, ".payload" (allocated, read-only,
// byte-aligned), holds the gzip member, and which decompressor.ld places
// right after the head. mkimage writes it as the kernel is deflated, so the
// payload is never held whole in memory and needs no conversion step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace mkimage {

// Where the payload's bytes lie in the object file: right after its ELF header.
constexpr uint64_t payload_object_data_offset = 64;

// Deflates the `size` bytes of the kernel at `kernel` into the object file
// at `path`; the payload's length in `length`. Returns false, with `error`
// saying why, on failure.
bool write_payload_object(const uint8_t *kernel, size_t size, const std::string &path, uint64_t *length,
                          std::string *error);

} // namespace mkimage
