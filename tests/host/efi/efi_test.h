// Shared pieces of the EFI stub's host tests: a test fixture run once per
// firmware layout, with the fake firmware reset in that layout.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "fake_efi.h"

namespace efi_test {

struct layout {
    const char *name;
    bool is_64bit;
};

// A test that runs against 64-bit and 32-bit fake firmware.
class BothLayouts : public testing::TestWithParam<layout> {
protected:
    void SetUp() override { fake::efi_reset(GetParam().is_64bit); }
    bool is_64bit() const { return GetParam().is_64bit; }
};

inline void PrintTo(const layout &l, std::ostream *out) { *out << l.name; }

inline std::string layout_name(const testing::TestParamInfo<layout> &info) { return info.param.name; }

#define EFI_BOTH_LAYOUTS(suite)                                                                  \
    INSTANTIATE_TEST_SUITE_P(Layouts, suite,                                                     \
                             testing::Values(efi_test::layout{"x64", true},                      \
                                             efi_test::layout{"ia32", false}),                   \
                             efi_test::layout_name)

// A conventional region in the writable part of the fake firmware's memory.
constexpr uint64_t free_base = fake::efi_free_base;

} // namespace efi_test
