// The call-gate probe's 32-bit side: the function each row calls and the
// report, both reached through the image's efi_call_gate32.
#include "gate_probe.h"

#include "efi32_firmware.h"
#include "loader_support.h"

namespace {

// Statuses of 32-bit firmware, each with garbage in the upper half of its
// argument word, which the gate must drop.
constexpr uint32_t statuses[GATE_PROBE_ROWS] = {
    0x00000000,   // EFI_SUCCESS
    0x80000005,   // EFI_BUFFER_TOO_SMALL
    0x8000000E,   // EFI_NOT_FOUND
    0x00000001,   // a warning
    0xF0000001,   // bits 28-31 and bit 0
    0x7FFFFFFF,   // every bit the widening keeps in place
};
constexpr uint64_t garbage = 0xA5A5A5A500000000ull;
constexpr uint64_t high_arguments[4] = {0x123456789ABCDEF0ull, 0x0000000100000002ull,
                                        0xFFFFFFFF00000003ull, 0x00000000FFFFFFFFull};

gate_probe probe;
uint32_t seen[GATE_PROBE_ROWS][5];
const char *faults[GATE_PROBE_ROWS];
unsigned calls;

// IA-32 convention: five 32-bit words on the stack; the first is returned.
uint32_t probe_function(uint32_t status, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5)
{
    if (calls < GATE_PROBE_ROWS) {
        uint32_t words[5] = {status, a2, a3, a4, a5};
        memcpy(seen[calls], words, sizeof(words));
        faults[calls] = efi32_mode_fault();
    }
    calls++;
    return status;
}

void report_row(unsigned i)
{
    const gate_probe_row &row = probe.rows[i];
    puts("REPORT gate.row.");
    putc(static_cast<char>('0' + i));
    putc('=');
    puthex(row.words[0]);
    putc(',');
    puthex(row.result);
    putc(',');
    puthex(row.kept);
    putc(',');
    puthex(faults[i] == nullptr);
    bool low_halves = true;
    for (unsigned j = 0; j < 5; j++)
        low_halves = low_halves && seen[i][j] == static_cast<uint32_t>(row.words[j]);
    putc(',');
    puthex(low_halves);
    for (uint32_t word : seen[i]) {
        putc(',');
        puthex(word);
    }
    puts("\n");
}

[[noreturn]] void probe_report(const gate_probe *p)
{
    const char *fault = efi32_mode_fault();
    puts("REPORT begin=1\n");
    puts("REPORT gate.calls=");
    puthex(calls);
    puts("\nREPORT gate.report_mode_ok=");
    puthex(fault == nullptr && p == &probe);
    puts("\n");
    for (unsigned i = 0; i < GATE_PROBE_ROWS; i++)
        report_row(i);
    puts("REPORT end=1\n");
    asm volatile("outb %0, %w1" : : "a"(uint8_t(0x10)), "Nd"(uint16_t(0xF4)));   // isa-debug-exit
    fail("QEMU did not exit");
}

} // namespace

gate_probe *gate_probe_prepare(uint32_t load, uint32_t gate_offset, uint32_t firmware_gdt_offset,
                               uint32_t firmware_paging_offset, efi32_paging paging)
{
    // As efi_handover_entry_32 would: the firmware's GDT, 6 bytes, and its
    // CR0, CR3 and CR4.
    asm volatile("sgdt (%0)" : : "r"(load + firmware_gdt_offset) : "memory");
    efi32_paging_on(paging);
    efi32_paging_state(reinterpret_cast<uint32_t *>(load + firmware_paging_offset));
    efi32_paging_off();
    probe.gate = load + gate_offset;
    probe.function = reinterpret_cast<uint32_t>(probe_function);
    probe.report = reinterpret_cast<uint32_t>(probe_report);
    probe.count = GATE_PROBE_ROWS;
    for (unsigned i = 0; i < GATE_PROBE_ROWS; i++) {
        probe.rows[i].words[0] = garbage | statuses[i];
        for (unsigned j = 0; j < 4; j++)
            probe.rows[i].words[j + 1] = high_arguments[j] + i;
    }
    return &probe;
}
