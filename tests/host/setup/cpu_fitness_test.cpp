/*
 * Scripts a fake processor and checks the verdict on it, the text shown to the user and the MSR
 * writes made on the way. script_processor() turns a table row into EFLAGS behaviour, CPUID leaves
 * and one MSR, whose write hook can change leaf 1 just as a processor that hides features would.
 * Later tests look at the outputs of assess_processor(), at its global record, and at the FPU and
 * EFLAGS probes by themselves. The fake state must be reset before it is scripted.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fake_pc.h>
#include <setup/cpu_fitness.h>

namespace {

// Whether these bits can be flipped sorts old processors: neither gives a 386, AC alone a 486, and
// with ID the CPUID leaves are consulted.
constexpr uint32_t eflags_ac = 0x40000;
constexpr uint32_t eflags_id = 0x200000;

// Leaf 1 EDX with every bit the kernel needs (and a few more), and without
// some of them.
constexpr uint32_t edx_fit = 0x078BFBFF;
// Bits of leaf 1 EDX, which is feature word 0; the cases take them out of edx_fit.
constexpr uint32_t pae = 1u << 6, cx8 = 1u << 8, sse = 1u << 25, sse2 = 1u << 26;
// Belongs to EDX of leaf 0x80000001, not of leaf 1. It makes the difference between level 64 and a
// level taken from the family.
constexpr uint32_t edx_lm = 1u << 29;

constexpr uint32_t family(uint32_t f, uint32_t model = 0, uint32_t extended_model = 0)
{
    // family(6, 10, 9) gives 0x906A0, which reads back as family 6 and model 10 + 16 * 9 = 0x9A.
    return f << 8 | model << 4 | extended_model << 16;
}

// How the processor hides leaf-1 bits that an MSR reveals.
enum class hiding { none, amd_sse_disable, transmeta_mask };

struct cpu_case {
    const char *name;
    // Bits that hold a flipped value. Without eflags_id no CPUID leaves are set up, and the CPUID
    // fields of the row go unused.
    uint32_t eflags_changeable;
    const char *vendor;             // 12 characters
    uint32_t max_leaf;
    uint32_t leaf1_eax, leaf1_edx;
    uint32_t max_extended_leaf;
    uint32_t extended_edx;
    hiding hidden;
    // Used only when hidden is not none.
    uint32_t revealed_edx;          // leaf 1 EDX once revealed
    uint64_t msr_initial;           // of the vendor's MSR
    int32_t result;
    const char *text;
    // Compared in order and in full; an empty list means that no MSR may be written.
    std::vector<fake::msr_write> msr_writes;
};
// Printed as its name in test listings, not as its bytes.
inline void PrintTo(const cpu_case &c, std::ostream *os) { *os << c.name; }

// The MSRs through which features can be turned on or uncovered, one for each vendor with a rule.
constexpr uint32_t amd_hwcr = 0xC0010015, centaur_fcr = 0x1107, transmeta_mask = 0x80860004;
constexpr uint32_t ext = 0x80000001;

// The level is the family followed by 86, so family 12 reads i1286, but family 15 is shown as
// i686.
#define LEVEL_LINE(level) "This kernel requires an x86-64 CPU, but only detected an " level " CPU.\r\n"
// Names come in bit order, each followed by a space, which is why the expected lists end in one.
#define FEATURES(names) "This kernel requires the following features not present on the CPU:\r\n" names "\r\n"

// A level that is too low gets the level line, even if features are missing as well; the feature
// list appears only at level 64. The AMD rule clears bit 15 of its MSR (0x8010 becomes 0x0010) and
// applies only when nothing beyond SSE and SSE2 is missing, so a missing PAE leaves the MSR alone.
// The Centaur rule needs cx8 to be the sole missing bit and a model of at least 6, and turns 0x1
// into 0x83. The Transmeta rule sets the low half of the MSR to ones, keeps the high half, and
// puts the old value back afterwards.
const cpu_case cpu_cases[] = {
    {"I386", 0, "", 0, 0, 0, 0, 0, hiding::none, 0, 0, -1, LEVEL_LINE("i386"), {}},
    {"I486", eflags_ac, "", 0, 0, 0, 0, 0, hiding::none, 0, 0, -1, LEVEL_LINE("i486"), {}},
    {"I586", eflags_ac | eflags_id, "GenuineIntel", 1, family(5), edx_fit, 0x80000000, 0, hiding::none, 0, 0,
     -1, LEVEL_LINE("i586"), {}},
    {"I686", eflags_ac | eflags_id, "GenuineIntel", 2, family(6), edx_fit, ext, 0, hiding::none, 0, 0, -1,
     LEVEL_LINE("i686"), {}},
    {"Family15ShownAsI686", eflags_ac | eflags_id, "GenuineIntel", 2, family(15), edx_fit, ext, 0,
     hiding::none, 0, 0, -1, LEVEL_LINE("i686"), {}},
    {"Family12", eflags_ac | eflags_id, "GenuineIntel", 2, family(12), edx_fit, ext, 0, hiding::none, 0, 0, -1,
     LEVEL_LINE("i1286"), {}},
    // Leaf 1 says family 6, but the highest leaf rules it out: still a 486.
    {"HighestLeaf0", eflags_ac | eflags_id, "GenuineIntel", 0, family(6), edx_fit, 0x80000000, 0,
     hiding::none, 0, 0, -1, LEVEL_LINE("i486"), {}},
    {"HighestLeafAbove0xFFFF", eflags_ac | eflags_id, "GenuineIntel", 0x10000, family(6), edx_fit, 0x80000000,
     0, hiding::none, 0, 0, -1, LEVEL_LINE("i486"), {}},
    // Leaf 0x80000001 has long mode, but the highest extended leaf rules it out.
    {"HighestExtendedLeafAbove0x8000FFFF", eflags_ac | eflags_id, "GenuineIntel", 2, family(6), edx_fit,
     0x80010000, edx_lm, hiding::none, 0, 0, -1, LEVEL_LINE("i686"), {}},
    {"Fit", eflags_ac | eflags_id, "GenuineIntel", 0xD, family(6, 10, 9), edx_fit, 0x80000008, edx_lm,
     hiding::none, 0, 0, 0, "", {}},
    {"MissingPaeAndSse2", eflags_ac | eflags_id, "GenuineIntel", 0xD, family(6), edx_fit & ~(pae | sse2),
     0x80000008, edx_lm, hiding::none, 0, 0, -1, FEATURES("pae sse2 "), {}},
    // No FPU bit, no CPUID leaf-1 bits at all: every word-0 name, in bit order.
    {"EveryWord0BitMissing", eflags_ac | eflags_id, "GenuineIntel", 0xD, family(6), 0, 0x80000008, edx_lm,
     hiding::none, 0, 0, -1, FEATURES("fpu pse msr pae cx8 cmov fxsr sse sse2 "), {}},
    {"AmdSseRevealed", eflags_ac | eflags_id, "AuthenticAMD", 0xD, family(15), edx_fit & ~(sse | sse2),
     0x80000008, edx_lm, hiding::amd_sse_disable, edx_fit, 0x8010, 0, "", {{amd_hwcr, 0x0010}}},
    {"AmdSseStillMissing", eflags_ac | eflags_id, "AuthenticAMD", 0xD, family(15), edx_fit & ~(sse | sse2),
     0x80000008, edx_lm, hiding::amd_sse_disable, edx_fit & ~sse, 0x8000, -1, FEATURES("sse "),
     {{amd_hwcr, 0}}},
    {"AmdMissingPaeNoRule", eflags_ac | eflags_id, "AuthenticAMD", 0xD, family(15), edx_fit & ~(pae | sse),
     0x80000008, edx_lm, hiding::amd_sse_disable, edx_fit, 0x8000, -1, FEATURES("pae sse "), {}},
    {"CentaurModel6Cx8", eflags_ac | eflags_id, "CentaurHauls", 1, family(6, 6), edx_fit & ~cx8, ext, edx_lm,
     hiding::none, 0, 0x1, 0, "", {{centaur_fcr, 0x83}}},
    // Model 0 plus 16 times the extended model 1: model 16.
    {"CentaurExtendedModel", eflags_ac | eflags_id, "CentaurHauls", 1, family(6, 0, 1), edx_fit & ~cx8, ext,
     edx_lm, hiding::none, 0, 0x1, 0, "", {{centaur_fcr, 0x83}}},
    {"CentaurModel5Cx8", eflags_ac | eflags_id, "CentaurHauls", 1, family(6, 5), edx_fit & ~cx8, ext, edx_lm,
     hiding::none, 0, 0x1, -1, FEATURES("cx8 "), {}},
    {"CentaurMoreThanCx8", eflags_ac | eflags_id, "CentaurHauls", 1, family(6, 9), edx_fit & ~(cx8 | pae),
     ext, edx_lm, hiding::none, 0, 0x1, -1, FEATURES("pae cx8 "), {}},
    {"TransmetaMaskOpenedForOneRead", eflags_ac | eflags_id, "GenuineTMx86", 1, family(6), edx_fit & ~cx8,
     ext, edx_lm, hiding::transmeta_mask, edx_fit, 0x123456780000FEFF, 0, "",
     {{transmeta_mask, 0x12345678FFFFFFFF}, {transmeta_mask, 0x123456780000FEFF}}},
    // Word 1 and word 0 both lack bits (mask 3): no rule, and the level line.
    {"BothWordsMissingNoRule", eflags_ac | eflags_id, "AuthenticAMD", 1, family(15), edx_fit & ~sse, ext, 0,
     hiding::amd_sse_disable, edx_fit, 0x8000, -1, LEVEL_LINE("i686"), {}},
};

const cpu_case &named(const char *name)
{
    for (const cpu_case &c : cpu_cases)
        if (std::strcmp(c.name, name) == 0)
            return c;
    // A misspelt name fails the test that asked for it instead of handing it some other processor.
    throw name;
}

class CpuFitness : public ::testing::TestWithParam<cpu_case> {
protected:
    void SetUp() override { fake::reset_pc(); }
};

void script_processor(const cpu_case &c)
{
    fake::pc_state &pc = fake::pc();
    pc.eflags_changeable = c.eflags_changeable;
    if (c.eflags_changeable & eflags_id) {
        hw::cpuid_result leaf0 = {c.max_leaf, 0, 0, 0};
        // CPUID gives the vendor string in the order EBX, EDX, ECX: "Genu", "ineI", "ntel". Twelve
        // bytes are read from vendor, so a row may leave it empty only if the ID flag cannot be
        // flipped.
        std::memcpy(&leaf0.ebx, c.vendor, 4);
        std::memcpy(&leaf0.edx, c.vendor + 4, 4);
        std::memcpy(&leaf0.ecx, c.vendor + 8, 4);
        pc.cpuid[0] = leaf0;
        pc.cpuid[1] = {c.leaf1_eax, 0, 0, c.leaf1_edx};
        pc.cpuid[0x80000000] = {c.max_extended_leaf, 0, 0, 0};
        pc.cpuid[0x80000001] = {0, 0, 0, c.extended_edx};
    }
    // One MSR gets the initial value. Intel rows fall through to the AMD one, which does no harm
    // since they expect no writes.
    uint32_t msr = c.hidden == hiding::transmeta_mask ? transmeta_mask
                   : std::strcmp(c.vendor, "CentaurHauls") == 0 ? centaur_fcr
                                                                : amd_hwcr;
    pc.msrs[msr] = c.msr_initial;
    pc.on_wrmsr = [c](uint32_t msr, uint64_t value) {
        // Judged anew at each write. The second Transmeta write restores the mask and hides the
        // bits again, so leaf 1 has to be read between the two writes.
        bool revealed = (c.hidden == hiding::amd_sse_disable && msr == amd_hwcr && !(value & 0x8000)) ||
                        (c.hidden == hiding::transmeta_mask && msr == transmeta_mask &&
                         uint32_t(value) == 0xFFFFFFFF);
        // With hiding::none leaf 1 stays as it was. The Centaur rows pass all the same, so after
        // the MSR write cx8 must count as present without CPUID showing it.
        if (c.hidden != hiding::none)
            fake::pc().cpuid[1].edx = revealed ? c.revealed_edx : c.leaf1_edx;
    };
}

TEST_P(CpuFitness, VerdictAndExplanation)
{
    const cpu_case &c = GetParam();
    script_processor(c);
    EXPECT_EQ(report_cpu_fitness(), c.result);
    EXPECT_EQ(fake::pc().teletype, c.text);
    EXPECT_EQ(fake::pc().msr_writes, c.msr_writes);
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuFitness, ::testing::ValuesIn(cpu_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AssessProcessor, OutputsAndRecord)
{
    fake::reset_pc();
    script_processor(named("MissingPaeAndSse2"));
    int32_t level = 0, required = 0;
    const uint32_t *missing = nullptr;
    assess_processor(&level, &required, &missing);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(required, 64);
    // The pointer leads to the global array itself and not to a copy, so the next assessment
    // changes what it shows.
    ASSERT_EQ(missing, missing_feature_words);
    EXPECT_EQ(missing[0], pae | sse2);
    for (uint32_t i = 1; i < feature_word_count; i++)
        EXPECT_EQ(missing[i], 0u);
    EXPECT_EQ(processor_record.vendor_id[0], 0x756e6547u);   // "Genu"

    // Absent outputs are skipped; a fit processor gives no missing words.
    fake::reset_pc();
    script_processor(named("Fit"));
    // missing still holds the pointer from the first half, so the null checked next must have been
    // written by this call.
    assess_processor(nullptr, nullptr, &missing);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(processor_record.processor_model, 0x9A);   // 10 + 16 * 9
    assess_processor(nullptr, nullptr, nullptr);
}

struct fpu_case {
    const char *name;
    uint32_t cr0;
    bool fpu_present;
    uint32_t cr0_after;
    uint32_t word0;
};
inline void PrintTo(const fpu_case &c, std::ostream *os) { *os << c.name; }

// The probe clears bits 2 and 3 of CR0 and leaves the others: 0x1E becomes 0x12. It does so
// without an FPU too, where 0x14 becomes 0x10 and the feature bit stays 0.
const fpu_case fpu_cases[] = {
    {"Present", 0x10, true, 0x10, 1},
    {"EmulationAndTaskSwitchedCleared", 0x1E, true, 0x12, 1},
    {"Absent", 0x14, false, 0x10, 0},
};

class FpuProbe : public ::testing::TestWithParam<fpu_case> {};

// A 486 without CPUID: the FPU probe alone decides word 0.
TEST_P(FpuProbe, SetsTheFpuBit)
{
    const fpu_case &c = GetParam();
    fake::reset_pc();
    fake::pc().eflags_changeable = eflags_ac;
    fake::pc().cr0 = c.cr0;
    fake::pc().fpu_present = c.fpu_present;
    assess_processor(nullptr, nullptr, nullptr);
    EXPECT_EQ(fake::pc().cr0, c.cr0_after);
    EXPECT_EQ(processor_record.feature_words[0], c.word0);
    EXPECT_EQ(processor_record.processor_level, 4);
}

INSTANTIATE_TEST_SUITE_P(Cases, FpuProbe, ::testing::ValuesIn(fpu_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(EflagsBitToggles, RestoresTheFlags)
{
    fake::reset_pc();
    // The AC bit is already set here, so the probe has to flip it to 0 and then put the 1 back.
    // Bit 0x200000 is not changeable, so its flip does not stick.
    fake::pc().eflags = 0x40002;
    fake::pc().eflags_changeable = 0x40000;
    EXPECT_TRUE(eflags_bit_toggles(0x40000));
    EXPECT_FALSE(eflags_bit_toggles(0x200000));
    EXPECT_EQ(fake::pc().eflags, 0x40002u);
}

} // namespace
