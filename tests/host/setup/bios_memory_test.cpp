/*
 * Runs query_bios_memory() against a scripted INT 15h handler and compares what lands in
 * boot_params. One call makes all three queries, so the handler of each table test answers the
 * function under test and returns at once for the others, which then see their registers unchanged
 * and carry still set. The fake machine and boot_params are global, so they are reset before each
 * case.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fake_pc.h>
#include <setup/bios_memory.h>
#include <setup/setup.h>

namespace {

// Sent in EDX with every E820h request and expected back in EAX; a reply without it voids the
// whole map.
constexpr uint32_t smap = 0x534D4150;

// One answer of the BIOS to INT 15h AX=E820h.
struct e820_reply {
    bool carry;
    uint32_t eax;
    uint32_t continuation;
};

// Carry clear and the signature present. A nonzero continuation asks for one more call, 0 ends the
// walk.
constexpr e820_reply good(uint32_t continuation) { return {false, smap, continuation}; }

struct e820_case {
    const char *name;
    std::vector<e820_reply> replies;   // the last one repeats for later calls
    uint32_t entries;
    uint32_t stored;   // replies whose bytes reached e820_map, counted or not
    uint32_t calls;
};
// Printed as its name in test listings, not as its bytes.
inline void PrintTo(const e820_case &c, std::ostream *os) { *os << c.name; }

// In the lost-signature case two records are already in the map when the third reply lacks the
// signature: the count goes back to 0, but their bytes stay, hence 0 entries and 2 stored. In the
// last case the continuation stays 7, so just the size of the map ends the walk.
const e820_case e820_cases[] = {
    {"CarryOnTheFirstCall", {{true, smap, 1}}, 0, 0, 1},
    {"OneReplyAndTheEnd", {good(0)}, 1, 1, 1},
    {"CarryEndsTheWalkAndKeepsWhatCame", {good(1), good(2), good(3), {true, smap, 4}}, 3, 3, 4},
    {"LostSignatureDropsTheMap", {good(1), good(2), {false, 0xE820, 3}}, 0, 2, 3},
    {"NeverEndingMapStopsAt128", {good(7)}, 128, 128, 128},
};

class E820Walk : public ::testing::TestWithParam<e820_case> {
protected:
    void SetUp() override
    {
        fake::reset_pc();
        std::memset(&boot_params, 0, sizeof boot_params);
    }
};

TEST_P(E820Walk, StoresTheReplies)
{
    const e820_case &c = GetParam();
    std::vector<bios_registers> inputs;
    fake::pc().bios[0x15] = [&](bios_registers &r) {
        if (r.ax != 0xE820)
            return;
        inputs.push_back(r);
        // The current call is already in inputs, so call 1 takes replies[0]. Past the end the
        // index stays on the last reply: with a single good(7), call 128 still reads replies[0].
        const e820_reply &reply = c.replies[std::min(inputs.size(), c.replies.size()) - 1];
        // Reply i describes [i MiB, i MiB + 4 KiB), of type i.
        uint32_t i = static_cast<uint32_t>(inputs.size());
        // Filled for failing replies too, so the check for a zero type after the stored entries
        // would catch a rejected record that was copied.
        e820_reply_buffer = {uint64_t(i) << 20, 0x1000, i};
        r.eax = reply.eax;
        r.ebx = reply.continuation;
        r.ecx = 24;   // a longer record than asked for: not looked at
        r.eflags = reply.carry ? 1 : 0;
    };

    query_bios_memory();

    EXPECT_EQ(boot_params.e820_entries, c.entries);
    ASSERT_EQ(inputs.size(), c.calls);
    // The walk has to start with EBX 0 and then hand back the EBX of the previous reply: good(1),
    // good(2) gives inputs 0, 1, 2.
    uint32_t continuation = 0;
    for (size_t n = 0; n < inputs.size(); n++) {
        const bios_registers &in = inputs[n];
        EXPECT_EQ(in.eax, 0xE820u);
        EXPECT_EQ(in.ecx, 20u);
        EXPECT_EQ(in.edx, smap);
        EXPECT_EQ(in.ebx, continuation) << "call " << n;
        EXPECT_EQ(in.es, fake::setup_segment);
        EXPECT_EQ(in.di, hw::ds_offset(&e820_reply_buffer));
        continuation = c.replies[std::min(n + 1, c.replies.size()) - 1].continuation;
    }
    for (uint32_t i = 0; i < c.stored; i++) {
        EXPECT_EQ(boot_params.e820_map[i].addr, uint64_t(i + 1) << 20);
        EXPECT_EQ(boot_params.e820_map[i].size, 0x1000u);
        EXPECT_EQ(boot_params.e820_map[i].type, i + 1);
    }
    // A full map has no entry behind the last one, so there is nothing to look at.
    if (c.stored < E820_MAX_ENTRIES) {
        EXPECT_EQ(boot_params.e820_map[c.stored].type, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, E820Walk, ::testing::ValuesIn(e820_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the BIOS answers to E801h (nothing: the block comes back as it went).
struct e801_case {
    const char *name;
    // When false the handler returns before it writes a register, and the four values below go
    // unused.
    bool answers;
    bool carry;
    uint16_t ax, bx, cx, dx;
    uint32_t alt_mem_k;
};
inline void PrintTo(const e801_case &c, std::ostream *os) { *os << c.name; }

// AX counts KiB and BX blocks of 64 KiB; BX is added only when AX is exactly 0x3C00. So 0x100 * 64
// + 0x3C00 = 0x7C00, and with CX/DX 0x200 * 64 + 0x3C00 = 48128. DX alone selects a pair whose CX
// is 0, which gives 0 even though AX/BX held a good answer.
const e801_case e801_cases[] = {
    {"Untouched", false, true, 0, 0, 0, 0, 0},
    {"Carry", true, true, 0x3C00, 0x100, 0, 0, 0},
    {"AxBxFull15MiB", true, false, 0x3C00, 0x100, 0, 0, 0x7C00},
    {"CxDxInPlaceOfAxBx", true, false, 0, 0, 0x3C00, 0x200, 48128},
    // CX/DX win as soon as one of them is not zero.
    {"DxAloneSelectsCxDx", true, false, 0x3C00, 0x100, 0, 0x10, 0},
    {"BelowFull15MiBIgnoresBx", true, false, 0x2000, 0x1234, 0, 0, 8192},
    {"Above15MiBStoresNothing", true, false, 0x3C01, 0x100, 0, 0, 0},
    {"LargestCount", true, false, 0x3C00, 0xFFFF, 0, 0, 0xFFFF * 64 + 0x3C00},
};

struct ext_mem_case {
    const char *name;
    bool answers;
    bool carry;
    uint16_t ax;
    uint16_t ext_mem_k;
};
inline void PrintTo(const ext_mem_case &c, std::ostream *os) { *os << c.name; }

// The request goes out with AX = 0x8800, so that number is stored as the size when nobody answers.
const ext_mem_case ext_mem_cases[] = {
    {"UntouchedStoresWhatWentIn", false, true, 0, 0x8800},
    {"Answer", true, false, 0xFC00, 0xFC00},
    {"CarryIsNotLookedAt", true, true, 0x1234, 0x1234},
};

class E801 : public ::testing::TestWithParam<e801_case> {};
class Ext88 : public ::testing::TestWithParam<ext_mem_case> {};

TEST_P(E801, AltMemK)
{
    const e801_case &c = GetParam();
    fake::reset_pc();
    std::memset(&boot_params, 0, sizeof boot_params);
    fake::pc().bios[0x15] = [&](bios_registers &r) {
        if (r.ax != 0xE801 || !c.answers)
            return;
        // The inputs must be zero: a BIOS that fills only AX/BX would otherwise leave a stale CX
        // or DX, which would be taken for the answer.
        EXPECT_EQ(r.ebx | r.ecx | r.edx, 0u);
        r.ax = c.ax;
        r.bx = c.bx;
        r.cx = c.cx;
        r.dx = c.dx;
        r.eflags = c.carry;
    };
    query_bios_memory();
    EXPECT_EQ(boot_params.alt_mem_k, c.alt_mem_k);
}

TEST_P(Ext88, ExtMemK)
{
    const ext_mem_case &c = GetParam();
    fake::reset_pc();
    std::memset(&boot_params, 0, sizeof boot_params);
    fake::pc().bios[0x15] = [&](bios_registers &r) {
        // AH tells this query from the other two, which both have 0xE8 there.
        if (r.ah != 0x88 || !c.answers)
            return;
        r.ax = c.ax;
        r.eflags = c.carry;
    };
    query_bios_memory();
    EXPECT_EQ(boot_params.screen_info.ext_mem_k, c.ext_mem_k);
}

INSTANTIATE_TEST_SUITE_P(Cases, E801, ::testing::ValuesIn(e801_cases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, Ext88, ::testing::ValuesIn(ext_mem_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// All three queries run, in order, whatever the earlier ones gave.
TEST(QueryBiosMemory, AllThreeServicesAlways)
{
    fake::reset_pc();
    std::memset(&boot_params, 0, sizeof boot_params);
    query_bios_memory();
    std::vector<uint16_t> functions;
    for (const fake::bios_call_record &call : fake::pc().bios_log) {
        EXPECT_EQ(call.number, 0x15);
        EXPECT_EQ(call.in.eflags, 1u);
        functions.push_back(call.in.ax);
    }
    // One 0xE820 shows that the walk gave up after its first call, and the two entries after it
    // that this did not hold back the others.
    EXPECT_EQ(functions, (std::vector<uint16_t>{0xE820, 0xE801, 0x8800}));
    EXPECT_EQ(boot_params.e820_entries, 0);
}

} // namespace
