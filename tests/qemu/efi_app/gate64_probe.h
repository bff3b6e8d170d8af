/* The record of gate64_probe.S, shared with high_load.cpp. */
#pragma once

#define CR0_TS            0x8

#define PROBE_STATUS      0     /* what the gate returned */
#define PROBE_CR0_BEFORE  8
#define PROBE_CR0_AFTER   16
#define PROBE_RSP_MOD16   24    /* RSP mod 16 at the function's entry */
#define PROBE_ARGS        32    /* the six arguments as the function found them */
#define PROBE_CR0_INSIDE  80
#define PROBE_XMM         88    /* XMM0-XMM5 after the call */
#define PROBE_SIZE        184
