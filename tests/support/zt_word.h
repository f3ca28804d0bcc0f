// The check the ARM back ends' encoder tests share: a field at its last
// value in range encodes (edge, the assembler's word want), one past it
// gives the poison word (bad), which the emitter refuses with its report
// under the back end's file name (mod), emitting nothing.
#pragma once

#include <gtest/gtest.h>

#include "base/errcode_utl.h"
#include "engines/vimbo_jit_word.h"

struct zt_word_case {
    const char *name;
    uint32_t bad;   // the field one past its range
    uint32_t edge;  // the field's last value
    uint32_t want;  // the edge's word
};

inline void zt_expect_refused_word(jit_state *st, const zt_word_case &c, const char *mod)
{
    const char *name = c.name;
    uint32_t edge = c.edge, bad = c.bad, want = c.want;
    EXPECT_EQ(edge, want) << name;
    EXPECT_EQ(bad, BAD_OPCODE) << name;
    uint32_t at = st->offset;
    JIT_EmitWord(st, edge);
    ErrCode_Clear();
    JIT_EmitWord(st, bad);
    EXPECT_EQ(st->offset, at + 4) << name << ": the refused word is not emitted";
    EXPECT_EQ(st->fault, ZQ_ERR_OUT_OF_RANGE) << name;
    EXPECT_EQ(ErrCode_GetCode(), ZQ_ERR_OUT_OF_RANGE) << name;
    EXPECT_STREQ(ErrCode_GetFileName(), mod) << name;
    char info[96];
    snprintf(info, sizeof info, "Instruction field out of range at PC %u (code offset 0x%x)", st->pc, at + 4);
    EXPECT_STREQ(ErrCode_GetInfo(), info) << name;
}
