// Helper ids: the four ranges of the id space, the split of an id into the
// table of its range and its index there, and the system helpers that code
// outside the helper tables calls by number. The helper tables, compiled
// code's context tables, the interpreter, the relocation step and the tool
// all number helpers by these. A leaf header: it includes nothing of the
// libraries, so elf/ and engines/ both take their ids from it.
#pragma once

#include <cstdint>

// First id of each range above the standard helpers (ids compared
// unsigned): 0 the standard BPF helpers, then the system-library and
// runtime services, the helpers registered at run time and a program's
// own table.
#define YAV_SYS_HELPER_BASE 1000000u
#define YAV_USER_HELPER_BASE 2000000u
#define YAV_PROG_HELPER_BASE 3000000u
// Last id of a program's own table.
#define YAV_PROG_HELPER_LAST 3999999u

// Entries of the process-wide tables: their range's first ids.
#define YAV_BASE_HELPER_COUNT 1024u
#define YAV_SYS_HELPER_COUNT 1024u
#define YAV_USER_HELPER_COUNT 256u

// The table of a range, in the order of the context's helper slots.
enum : uint32_t {
    YAV_TABLE_BASE = 0,
    YAV_TABLE_SYS = 1,
    YAV_TABLE_USER = 2,
    YAV_TABLE_PROG = 3,
};

struct yav_id_split {
    uint32_t table;  // YAV_TABLE_*
    uint32_t index;  // the id less its range's first id
};

// The table of an id by its range (below 1000000 base, below 2000000 sys,
// below 3000000 user, the rest the program's own) and its index there. It
// does not say whether the table has that entry: each user bounds the
// index by the table it reads.
constexpr yav_id_split YAV_SplitHelperId(uint32_t id)
{
    if (id < YAV_SYS_HELPER_BASE)
        return {YAV_TABLE_BASE, id};
    if (id < YAV_USER_HELPER_BASE)
        return {YAV_TABLE_SYS, id - YAV_SYS_HELPER_BASE};
    if (id < YAV_PROG_HELPER_BASE)
        return {YAV_TABLE_USER, id - YAV_USER_HELPER_BASE};
    return {YAV_TABLE_PROG, id - YAV_PROG_HELPER_BASE};
}

// Whether a table holds id: the ids of the process-wide tables (0 to 1023,
// 1000000 to 1001023, 2000000 to 2000255) and of a program's own (3000001
// to 3999999; id 3000000 is never valid). Any other id names no helper.
constexpr bool YAV_HelperIdInRange(uint32_t id)
{
    yav_id_split s = YAV_SplitHelperId(id);
    switch (s.table) {
    case YAV_TABLE_BASE:
        return s.index < YAV_BASE_HELPER_COUNT;
    case YAV_TABLE_SYS:
        return s.index < YAV_SYS_HELPER_COUNT;
    case YAV_TABLE_USER:
        return s.index < YAV_USER_HELPER_COUNT;
    default:
        return s.index != 0 && id <= YAV_PROG_HELPER_LAST;
    }
}

// System helpers called by number from outside the tables: by the native
// back ends for what they do not emit inline, by the tool's kernel symbol
// push, and by the relocation step, which turns calls of the external
// functions printf, puts, exit and abort into helper calls.
#define YAV_ID_ATOMIC_OP 1000010u             // _yav_atomic_op
#define YAV_ID_UDIV64 1000011u                // _yav_udiv64
#define YAV_ID_UMOD64 1000012u                // _yav_umod64
#define YAV_ID_DEBUG_REGS 1000014u            // _yav_debug_regs
#define YAV_ID_PRINTF 1000050u                // _yav_printf
#define YAV_ID_PUTS 1000051u                  // _yav_puts
#define YAV_ID_EXIT 1000105u                  // exit
#define YAV_ID_ABORT 1000119u                 // abort
#define YAV_ID_KALLSYMS_LOOKUP_NAME 1000470u  // _yav_kallsyms_lookup_name
