// The machine state at startup_64's first instruction, as the test kernel
// records it before anything is changed. Offsets are shared with the
// assembly that fills the record.
#pragma once

// Byte offsets for the assembly, which cannot use offsetof; the nine 8-byte fields come first and
// fill 0 to 71.
#define SNAP_TSC 0
#define SNAP_RSI 8
#define SNAP_RSP 16
#define SNAP_RFLAGS 24
#define SNAP_CR0 32
#define SNAP_CR3 40
#define SNAP_CR4 48
#define SNAP_EFER 56
#define SNAP_RUN_ADDRESS 64
// SGDT stores ten bytes in one go, limit first: the limit at 72, the base at 74, so the selectors
// start at 82.
#define SNAP_GDTR 72      /* 2-byte limit, 8-byte base */
#define SNAP_CS 82
#define SNAP_DS 84
#define SNAP_ES 86
#define SNAP_SS 88
#define SNAP_FS 90
#define SNAP_GS 92
#define SNAP_TR 94
#define SNAP_SIZE 96

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

// Packed because the assembly fixes the layout: otherwise the compiler would align gdtr_base to 80
// and shift the fields after it.
struct __attribute__((packed)) entry_snapshot {
    uint64_t tsc;
    uint64_t rsi;
    uint64_t rsp;
    uint64_t rflags;
    uint64_t cr0;
    uint64_t cr3;
    uint64_t cr4;
    uint64_t efer;
    uint64_t run_address;
    uint16_t gdtr_limit;
    uint64_t gdtr_base;
    uint16_t cs, ds, es, ss, fs, gs, tr;
};
// An offset changed on one side only would make the assembly write into a neighbouring field;
// these checks stop the build instead. The base needs no constant, as SGDT puts it right after the
// limit.
static_assert(offsetof(entry_snapshot, tsc) == SNAP_TSC);
static_assert(offsetof(entry_snapshot, rsi) == SNAP_RSI);
static_assert(offsetof(entry_snapshot, rsp) == SNAP_RSP);
static_assert(offsetof(entry_snapshot, rflags) == SNAP_RFLAGS);
static_assert(offsetof(entry_snapshot, cr0) == SNAP_CR0);
static_assert(offsetof(entry_snapshot, cr3) == SNAP_CR3);
static_assert(offsetof(entry_snapshot, cr4) == SNAP_CR4);
static_assert(offsetof(entry_snapshot, efer) == SNAP_EFER);
static_assert(offsetof(entry_snapshot, run_address) == SNAP_RUN_ADDRESS);
static_assert(offsetof(entry_snapshot, gdtr_limit) == SNAP_GDTR);
static_assert(offsetof(entry_snapshot, cs) == SNAP_CS);
static_assert(offsetof(entry_snapshot, ds) == SNAP_DS);
static_assert(offsetof(entry_snapshot, es) == SNAP_ES);
static_assert(offsetof(entry_snapshot, ss) == SNAP_SS);
static_assert(offsetof(entry_snapshot, fs) == SNAP_FS);
static_assert(offsetof(entry_snapshot, gs) == SNAP_GS);
static_assert(offsetof(entry_snapshot, tr) == SNAP_TR);
static_assert(sizeof(entry_snapshot) == SNAP_SIZE);

extern "C" entry_snapshot entry_snapshot_record;
#endif
