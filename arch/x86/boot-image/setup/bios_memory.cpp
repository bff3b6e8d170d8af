/*
 * Asks the BIOS for the memory size through three INT 15h services, one after another and whatever
 * the earlier ones gave. Each leaves its answer in its own boot_params field, so the results are
 * not merged here.
 */
#include "bios_memory.h"

#include "bios_call.h"
#include "realmode_hw.h"
#include "setup.h"

struct e820_entry e820_reply_buffer;

namespace {

constexpr uint32_t smap_signature = 0x534D4150;   // "SMAP"
constexpr uint16_t one_mib_to_16_mib_k = 0x3C00;

void query_e820_map()
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ax = 0xE820;
    in.ecx = sizeof(e820_reply_buffer);
    in.edx = smap_signature;
    in.di = hw::ds_offset(&e820_reply_buffer);
    in.ebx = 0;

    uint32_t count = 0;
    for (;;) {
        bios_call(0x15, &in, &out);
        // Only the continuation value moves from the reply to the next request; the other inputs
        // stay in `in`, whatever the BIOS did to its registers.
        in.ebx = out.ebx;
        // Carry ends the walk but keeps the entries stored so far, unlike a wrong signature, which
        // drops them all.
        if (out.eflags & eflags_carry)
            break;
        if (out.eax != smap_signature) {
            count = 0;   // not the map we asked for: trust none of it
            break;
        }
        // Byte by byte: a struct assignment could become a memcpy call.
        const uint8_t *from = reinterpret_cast<const uint8_t *>(&e820_reply_buffer);
        uint8_t *to = reinterpret_cast<uint8_t *>(&boot_params.e820_map[count]);
        for (uint32_t i = 0; i < sizeof(e820_entry); i++)
            to[i] = from[i];
        count++;
        // Tested after the store, so the entry that comes with EBX = 0 is kept and count cannot
        // pass the end of the array.
        if (count == E820_MAX_ENTRIES || in.ebx == 0)
            break;
    }
    boot_params.e820_entries = static_cast<uint8_t>(count);
}

void query_e801()
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ax = 0xE801;
    bios_call(0x15, &in, &out);
    if (out.eflags & eflags_carry)
        return;

    // The BIOS may report in AX/BX or in CX/DX.
    uint16_t below_16m_k = out.ax;
    uint16_t above_16m_64k = out.bx;
    if (out.cx || out.dx) {
        below_16m_k = out.cx;
        above_16m_64k = out.dx;
    }
    if (below_16m_k > one_mib_to_16_mib_k)
        return;
    // The upper block adds on only when the lower one reaches 16 MiB without a hole: 0x3C00 and
    // 0x100 give 256 * 64 + 15360 = 31744 KiB.
    if (below_16m_k == one_mib_to_16_mib_k)
        boot_params.alt_mem_k = uint32_t(above_16m_64k) * 64 + one_mib_to_16_mib_k;
    else
        boot_params.alt_mem_k = below_16m_k;   // nothing above 16 MiB counts
}

void query_88()
{
    bios_registers in, out;
    bios_registers_init(&in);
    in.ah = 0x88;
    bios_call(0x15, &in, &out);
    boot_params.screen_info.ext_mem_k = out.ax;
}

} // namespace

void query_bios_memory()
{
    query_e820_map();
    query_e801();
    query_88();
}
