// The processor check of the setup: what the processor offers against what
// the kernel needs (long mode and a fixed set of CPUID features), with the
// model-specific switches that reveal features a few processors hide.
#pragma once

#include <stdint.h>

constexpr uint32_t feature_word_count = 13;
// Level of a processor with long mode; lower levels are 3 to 15 (i386 up).
constexpr int32_t level_long_mode = 64;

struct processor_record {
    int32_t processor_level;
    int32_t processor_model;
    uint32_t feature_words[feature_word_count];   // 0: leaf 1 EDX; 1: leaf 0x80000001 EDX
    uint32_t vendor_id[3];                        // leaf 0 EBX, EDX, ECX
};

extern struct processor_record processor_record;
extern uint32_t missing_feature_words[feature_word_count];

// 0 when the processor is fit; -1 after printing why it is not.
int32_t report_cpu_fitness();
// Fills `processor_record`, applies the vendor rules and computes the missing words. Any
// output may be null; *missing becomes null when nothing is missing.
void assess_processor(int32_t *level, int32_t *required_level, const uint32_t **missing);
// The FPU probe and the CPUID reads into `processor_record`.
void read_cpu_feature_words();
// Whether the EFLAGS bits in `mask` can be changed.
bool eflags_bit_toggles(uint32_t mask);
