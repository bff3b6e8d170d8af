#include "cpu_fitness.h"

#include "realmode_hw.h"
#include "setup_console.h"
#include "setup_printf.h"

struct processor_record processor_record;
uint32_t missing_feature_words[feature_word_count];

namespace {

uint32_t missing_word_mask;

// FPU PSE MSR PAE CX8 CMOV FXSR SSE SSE2 in leaf 1; LM in leaf 0x80000001.
constexpr uint32_t required_feature_words[feature_word_count] = {0x07008169, 0x20000000};

struct feature_name {
    uint8_t word;
    uint8_t bit;
    const char *name;
};

// Every required bit, by word and then bit.
constexpr feature_name feature_name_table[] = {
    {0, 0, "fpu"}, {0, 3, "pse"}, {0, 5, "msr"}, {0, 6, "pae"}, {0, 8, "cx8"},
    {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"},
};

constexpr uint32_t eflags_ac = 0x40000;
constexpr uint32_t eflags_id = 0x200000;
constexpr uint32_t cr0_em = 0x4;
constexpr uint32_t cr0_ts = 0x8;
constexpr uint32_t feature_fpu = 1u << 0;
constexpr uint32_t feature_cx8 = 1u << 8;
constexpr uint32_t feature_sse = 1u << 25;
constexpr uint32_t feature_sse2 = 1u << 26;
constexpr uint32_t feature_lm = 1u << 29;

constexpr uint32_t msr_amd_hwcr = 0xC0010015;
constexpr uint64_t hwcr_sse_disable = 1u << 15;
constexpr uint32_t msr_centaur_fcr = 0x1107;
constexpr uint64_t fcr_enable_cx8 = 0x82;   // bits 1 and 7
constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

// The vendor identification as CPUID leaf 0 gives it: EBX, EDX, ECX.
struct vendor_name {
    uint32_t words[3];
};

constexpr uint32_t text_word(const char *t)
{
    return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
           uint32_t(uint8_t(t[3])) << 24;
}

constexpr vendor_name vendor(const char (&t)[13])
{
    return {{text_word(t), text_word(t + 4), text_word(t + 8)}};
}

constexpr vendor_name vendor_amd = vendor("AuthenticAMD");
constexpr vendor_name vendor_centaur = vendor("CentaurHauls");
constexpr vendor_name vendor_transmeta = vendor("GenuineTMx86");

bool vendor_is(const vendor_name &v)
{
    return processor_record.vendor_id[0] == v.words[0] && processor_record.vendor_id[1] == v.words[1] &&
           processor_record.vendor_id[2] == v.words[2];
}

void compute_missing_words()
{
    missing_word_mask = 0;
    for (uint32_t i = 0; i < feature_word_count; i++) {
        missing_feature_words[i] = required_feature_words[i] & ~processor_record.feature_words[i];
        if (missing_feature_words[i])
            missing_word_mask |= 1u << i;
    }
}

// Rules for processors that hide a feature they have; applied only when
// word 0 alone lacks bits, so at most one runs.
void apply_vendor_rule()
{
    uint32_t missing = missing_feature_words[0];
    if (vendor_is(vendor_amd) && !(missing & ~(feature_sse | feature_sse2))) {
        // SSE switched off by the BIOS through the SSE-disable bit.
        hw::wrmsr(msr_amd_hwcr, hw::rdmsr(msr_amd_hwcr) & ~hwcr_sse_disable);
        processor_record.feature_words[0] = hw::cpuid(1).edx;
    } else if (vendor_is(vendor_centaur) && missing == feature_cx8 && processor_record.processor_model >= 6) {
        // These processors have CMPXCHG8B but do not report it.
        hw::wrmsr(msr_centaur_fcr, hw::rdmsr(msr_centaur_fcr) | fcr_enable_cx8);
        processor_record.feature_words[0] |= feature_cx8;
    } else if (vendor_is(vendor_transmeta)) {
        // The feature mask hides bits from CPUID: open it for one read.
        uint64_t saved = hw::rdmsr(msr_transmeta_cpuid_mask);
        hw::wrmsr(msr_transmeta_cpuid_mask, (saved & 0xFFFFFFFF00000000) | 0xFFFFFFFF);
        processor_record.feature_words[0] = hw::cpuid(1).edx;
        hw::wrmsr(msr_transmeta_cpuid_mask, saved);
    } else {
        return;
    }
    compute_missing_words();
}

// "i386" up to "i686" (15, the family of later processors, counts as 6),
// or "x86-64"; five characters and the NUL at most.
char level_name_buffer[6];

const char *level_name(int32_t level)
{
    if (level == level_long_mode)
        return "x86-64";
    setup_sprintf(level_name_buffer, "i%d86", level == 15 ? 6 : level);
    return level_name_buffer;
}

} // namespace

bool eflags_bit_toggles(uint32_t mask)
{
    uint32_t before = hw::read_eflags();
    hw::write_eflags(before ^ mask);
    uint32_t after = hw::read_eflags();
    hw::write_eflags(before);
    return ((before ^ after) & mask) != 0;
}

void read_cpu_feature_words()
{
    uint32_t cr0 = hw::read_cr0();
    if (cr0 & (cr0_em | cr0_ts))
        hw::write_cr0(cr0 & ~(cr0_em | cr0_ts));
    uint16_t status = 0xFFFF;
    uint16_t control = 0xFFFF;
    hw::fpu_init_store(&status, &control);
    if (status == 0 && (control & 0x103F) == 0x003F)
        processor_record.feature_words[0] |= feature_fpu;

    if (!eflags_bit_toggles(eflags_id))
        return;   // no CPUID

    hw::cpuid_result r = hw::cpuid(0);
    processor_record.vendor_id[0] = r.ebx;
    processor_record.vendor_id[1] = r.edx;
    processor_record.vendor_id[2] = r.ecx;
    if (r.eax >= 1 && r.eax <= 0xFFFF) {
        r = hw::cpuid(1);
        processor_record.feature_words[0] = r.edx;
        processor_record.processor_level = int32_t((r.eax >> 8) & 0xF);
        processor_record.processor_model = int32_t((r.eax >> 4) & 0xF);
        if (processor_record.processor_level >= 6)
            processor_record.processor_model += int32_t((r.eax >> 12) & 0xF0);
    }

    r = hw::cpuid(0x80000000);
    if (r.eax >= 0x80000001 && r.eax <= 0x8000FFFF)
        processor_record.feature_words[1] = hw::cpuid(0x80000001).edx;
}

void assess_processor(int32_t *level, int32_t *required_level, const uint32_t **missing)
{
    for (uint32_t i = 0; i < feature_word_count; i++)
        processor_record.feature_words[i] = 0;
    processor_record.processor_level = eflags_bit_toggles(eflags_ac) ? 4 : 3;
    read_cpu_feature_words();
    compute_missing_words();
    if (processor_record.feature_words[1] & feature_lm)
        processor_record.processor_level = level_long_mode;
    if (missing_word_mask == 1)
        apply_vendor_rule();

    if (level)
        *level = processor_record.processor_level;
    if (required_level)
        *required_level = level_long_mode;
    if (missing)
        *missing = missing_word_mask ? missing_feature_words : nullptr;
}

int32_t report_cpu_fitness()
{
    int32_t level, required_level;
    const uint32_t *missing;
    assess_processor(&level, &required_level, &missing);

    if (level < required_level) {
        setup_printf("This kernel requires an %s CPU, ", level_name(required_level));
        setup_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (missing) {
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        // The table's rows run by word and bit, as the missing bits do.
        for (const feature_name &f : feature_name_table)
            if (missing[f.word] & (1u << f.bit))
                setup_printf("%s ", f.name);
        setup_putchar('\n');
        return -1;
    }
    return 0;
}
