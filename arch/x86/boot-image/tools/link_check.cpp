/*
 * Decides whether a linked decompressor can run at any address without a loader. It first looks at
 * the file type and segments, then walks the sections and sorts the entries of their RELA tables
 * with kind_of into harmless, absolute and loader-dependent ones. Absolute entries are excused
 * when their value does not move with the image or when they lie in a section listed in
 * self_relocated_sections. Findings are collected as text, one a line, so one run reports them
 * together, and an empty result means the link passed.
 */
#include "link_check.h"

#include <stdio.h>
#include <string.h>

#include "elf64.h"

namespace mkimage {

namespace {

// What a relocated place depends on once the image has moved: nothing, a distance within the
// image, a full address, or tables that a loader fills in.
enum class relocation_kind { none, pc_relative, absolute, loader };

// x86-64 relocation types by what they need at run time.
relocation_kind kind_of(uint32_t type)
{
    switch (type) {
    case 0:                 // R_X86_64_NONE
        return relocation_kind::none;
    case 2:                 // R_X86_64_PC32
    case 4:                 // R_X86_64_PLT32: a direct call when no PLT exists
    case 13:                // R_X86_64_PC16
    case 15:                // R_X86_64_PC8
    case 24:                // R_X86_64_PC64
        // These store the distance from the place to its target, which stays the same when both
        // move together.
        return relocation_kind::pc_relative;
    case 1:                 // R_X86_64_64
    case 10:                // R_X86_64_32
    case 11:                // R_X86_64_32S
    case 12:                // R_X86_64_16
    case 14:                // R_X86_64_8
        return relocation_kind::absolute;
    default:                // GOT, PLT, TLS, dynamic and anything unknown
        // Unknown types land here too, so a type missing from the lists above is reported rather
        // than let through.
        return relocation_kind::loader;
    }
}

const char *type_name(uint32_t type)
{
    // Only types that can be reported need a name; for others the caller prints the number
    // instead.
    switch (type) {
    case 1: return "R_X86_64_64";
    case 3: return "R_X86_64_GOT32";
    case 5: return "R_X86_64_COPY";
    case 6: return "R_X86_64_GLOB_DAT";
    case 7: return "R_X86_64_JUMP_SLOT";
    case 8: return "R_X86_64_RELATIVE";
    case 9: return "R_X86_64_GOTPCREL";
    case 10: return "R_X86_64_32";
    case 11: return "R_X86_64_32S";
    case 12: return "R_X86_64_16";
    case 14: return "R_X86_64_8";
    case 25: return "R_X86_64_GOTOFF64";
    case 26: return "R_X86_64_GOTPC32";
    case 41: return "R_X86_64_GOTPCRELX";
    case 42: return "R_X86_64_REX_GOTPCRELX";
    default: return nullptr;
    }
}

bool self_relocated(const std::string &section)
{
    for (const char *name : self_relocated_sections)
        if (section == name)
            return true;
    return false;
}

// Sections that exist only for a run-time loader.
bool loader_section(const std::string &name)
{
    static const char *const names[] = {".got", ".got.plt", ".plt", ".plt.got", ".plt.sec",
                                        ".iplt", ".igot", ".igot.plt", ".dynamic", ".interp",
                                        ".dynsym", ".rela.dyn", ".rela.plt"};
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

} // namespace

std::string check_decompressor_relocations(const std::vector<uint8_t> &bytes)
{
    elf64_file elf(bytes);
    if (!elf.valid())
        return "linked decompressor: " + elf.error() + "\n";
    std::string problems;
    // A position-independent link would be ET_DYN and would expect a loader to apply its
    // relocations.
    if (elf.header().e_type != ET_EXEC)
        problems += "the decompressor is not linked as a fixed executable\n";
    for (const elf64_program_header &p : elf.program_headers())
        if (p.p_type == PT_DYNAMIC || p.p_type == PT_INTERP)
            problems += "the decompressor has a dynamic or interpreter segment\n";

    bool any_relocations = false;
    // The symbol index in r_info counts into this table. The copy is taken once, before the loops.
    const std::vector<elf64_symbol> symbols = elf.symbols();
    const std::vector<elf64_section_header> &sections = elf.section_headers();
    for (const elf64_section_header &s : sections) {
        std::string name = elf.section_name(s);
        // An empty section of this kind holds nothing for a loader to fill in, so only its size
        // makes it a problem.
        if (loader_section(name) && s.sh_size != 0)
            problems += "section " + name + " needs a run-time loader\n";
        if (s.sh_type == SHT_REL)
            problems += "unexpected REL section " + name + "\n";
        // For RELA sections sh_info is the index of the section being patched; the bound check
        // must come before it is used to index sections.
        if (s.sh_type != SHT_RELA || s.sh_info >= sections.size())
            continue;
        // Set before the SHF_ALLOC test, so relocations for debug sections also count as evidence
        // that the linker kept them.
        any_relocations = true;
        const elf64_section_header &target = sections[s.sh_info];
        if (!(target.sh_flags & SHF_ALLOC))
            continue;   // debug information is never loaded
        std::string target_name = elf.section_name(target);
        for (const elf64_rela &r : elf.relas(s)) {
            // The low half of r_info is the type and the high half the symbol index: 0x50000000B
            // gives type 11, R_X86_64_32S, against symbol 5.
            uint32_t type = static_cast<uint32_t>(r.r_info);
            uint32_t index = static_cast<uint32_t>(r.r_info >> 32);
            relocation_kind kind = kind_of(type);
            if (kind == relocation_kind::none || kind == relocation_kind::pc_relative)
                continue;
            std::string symbol = "(none)";
            // Index 0 means no symbol, so the value is the addend alone, a constant that does not
            // move with the image. SHN_ABS symbols, such as a number given with --defsym, are
            // constants in the same way.
            bool absolute_symbol = index == 0;
            if (index != 0 && index < symbols.size()) {
                const elf64_symbol &sym = symbols[index];
                absolute_symbol = sym.st_shndx == SHN_ABS;
                symbol = elf.symbol_name(sym);
                // Section symbols usually have no name of their own, so the name of the section
                // they stand for makes the message useful.
                if (symbol.empty() && sym.st_shndx < sections.size())
                    symbol = elf.section_name(sections[sym.st_shndx]);
            }
            // Both exemptions apply to absolute entries only. An R_X86_64_64 in
            // .global_address_table passes, the same entry against a function in .data is
            // reported, and a GOT type is reported wherever it stands in loaded sections.
            if (kind == relocation_kind::absolute &&
                (absolute_symbol || self_relocated(target_name)))
                continue;
            char line[256];
            const char *tname = type_name(type);
            char number[16];
            snprintf(number, sizeof number, "type %u", type);
            snprintf(line, sizeof line, "%s at 0x%llx in %s against %s%s\n", tname ? tname : number,
                     static_cast<unsigned long long>(r.r_offset), target_name.c_str(), symbol.c_str(),
                     kind == relocation_kind::absolute ? ": an absolute address that nothing relocates"
                                                       : ": needs a GOT, a PLT or a dynamic loader");
            problems += line;
        }
    }
    // Without the relocations there is nothing to check: the link must keep them.
    if (!any_relocations)
        problems += "the decompressor was linked without --emit-relocs\n";
    return problems;
}

} // namespace mkimage
