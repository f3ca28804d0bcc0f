// The debug switches of the BPF toolkit library ("vimbo"): the ELF and
// container library and the interpreter trace through them. No command of
// the tool sets one.
#pragma once

#include <cstdint>

#include "base/debug_utl.h"

enum {
    VIMBO_DBG_LOADER = 0,  // flag words, one per module
    VIMBO_DBG_ELF = 1,
    VIMBO_DBG_VM = 2,
    VIMBO_DBG_RELO = 3,
    VIMBO_DBG_JIT = 4,
    VIMBO_DBG_WORDS = 5,
};
#define VIMBO_DBG_PROCESS 0x80000000u  // "process" in every module
#define VIMBO_DBG_PROGS 0x1u           // "progs" of "loader"

extern debug_desc g_vimbo_debug;
extern uint32_t g_vimbo_debug_flags[VIMBO_DBG_WORDS];

// The switch is on.
static inline bool VIMBO_DebugOn(uint32_t word, uint32_t bit)
{
    return (g_vimbo_debug_flags[word] & bit) != 0;
}
