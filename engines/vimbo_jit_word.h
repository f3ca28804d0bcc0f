// Instruction words of the two ARM back ends (A64 and A32 code): 32 bits,
// little-endian, emitted, read and written here, and the one poison word
// that their encoders give for a field out of range and that is never
// emitted.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/errcode_utl.h"
#include "engines/vimbo_jit.h"

// The word of an encoder handed a field out of range: all ones, which
// absorbs every other field ORed into it, so such an encoder never gives a
// different instruction.
#define BAD_OPCODE 0xFFFFFFFFu

// Records a word an encoder refused: the first one of a function is
// reported ("Instruction field out of range at PC %u (code offset 0x%x)",
// -8, under the back end's source-file name) and kept in st->fault, which
// fails the function.
static inline __attribute__((noinline, cold)) void JIT_RefuseWord(jit_state *st)
{
    if (st->fault)
        return;
    char msg[256];
    snprintf(msg, sizeof(msg), "Instruction field out of range at PC %u (code offset 0x%x)", st->pc, st->offset);
    ErrCode_Set(ZQ_ERR_OUT_OF_RANGE, msg, st->mod ? st->mod : "vimbo_jit", __func__, __LINE__);
    st->fault = ZQ_ERR_OUT_OF_RANGE;
}

// Appends one word under the capacity rule of emit_bytes; BAD_OPCODE is
// refused instead (JIT_RefuseWord).
static inline void JIT_EmitWord(jit_state *st, uint32_t w)
{
    if (__builtin_expect(w == BAD_OPCODE, 0)) {
        JIT_RefuseWord(st);
        return;
    }
    uint8_t b[4] = {(uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24)};
    emit_bytes(st, b, 4);
}

static inline uint32_t JIT_ReadWord(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void JIT_WriteWord(uint8_t *p, uint32_t w)
{
    p[0] = (uint8_t)w;
    p[1] = (uint8_t)(w >> 8);
    p[2] = (uint8_t)(w >> 16);
    p[3] = (uint8_t)(w >> 24);
}
