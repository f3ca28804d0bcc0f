/*
 * Defines the flag words behind the library's debug switches, and a table mapping each module and
 * option name to its flag word and bit, bundled into one descriptor.
 */
#include "elf/vimbo_debug.h"

uint32_t g_vimbo_debug_flags[VIMBO_DBG_WORDS];

static const debug_entry vimbo_debug_entries[] = {
    {"loader", "process", VIMBO_DBG_LOADER, VIMBO_DBG_PROCESS},
    {"loader", "progs", VIMBO_DBG_LOADER, VIMBO_DBG_PROGS},
    {"elf", "process", VIMBO_DBG_ELF, VIMBO_DBG_PROCESS},
    {"vm", "process", VIMBO_DBG_VM, VIMBO_DBG_PROCESS},
    {"relo", "process", VIMBO_DBG_RELO, VIMBO_DBG_PROCESS},
    {"jit", "process", VIMBO_DBG_JIT, VIMBO_DBG_PROCESS},
    {nullptr, nullptr, 0, 0},
};

debug_desc g_vimbo_debug = {"vimbo", g_vimbo_debug_flags, vimbo_debug_entries, VIMBO_DBG_WORDS};
