// Generated BPF programs shared by the benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "elf/vimbo_insn.h"

// The instruction builder of elf/vimbo_insn.h.
inline bpf_insn bench_insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}

// Straight-line code of n instructions: a mix of arithmetic, constants,
// loads, stores and forward branches.
inline std::vector<bpf_insn> bench_straight_line(uint32_t n)
{
    std::vector<bpf_insn> p;
    p.push_back(bench_insn(BPF_OP_MOV64_K, 0, 0, 0, 0));
    uint32_t k = 0;
    // Stops while three slots remain, so the two-slot LD_IMM64 of case 5 still leaves room for the
    // exit; for n below 2 the program still has the MOV and the exit.
    while (p.size() + 3 < n) {
        switch (k++ % 8) {
        case 0: p.push_back(bench_insn(BPF_OP_ADD64_K, 0, 0, 0, (int32_t)k)); break;
        case 1: p.push_back(bench_insn(BPF_OP_ADD64_X, 6, 0, 0, 0)); break;
        case 2: p.push_back(bench_insn(BPF_OP_MUL64_K, 7, 0, 0, 100003)); break;
        case 3: p.push_back(bench_insn(BPF_OP_STXDW, 10, 6, -8, 0)); break;
        // Reads back the stack slot that case 3 wrote just before, so the load never meets
        // uninitialised stack.
        case 4: p.push_back(bench_insn(BPF_OP_LDXDW, 8, 10, -8, 0)); break;
        case 5:
            p.push_back(bench_insn(BPF_OP_LD_IMM64, 9, 0, 0, (int32_t)(k * 2654435761u)));
            // Second slot of the 64-bit load, with opcode 0, whose immediate holds the upper 32
            // bits.
            p.push_back(bench_insn(0, 0, 0, 0, (int32_t)k));
            break;
        // Offset 1 skips only the next instruction, and at least the exit always follows, so the
        // target stays inside the program.
        case 6: p.push_back(bench_insn(BPF_OP_JNE_K, 0, 0, 1, 7)); break;
        default: p.push_back(bench_insn(BPF_OP_XOR32_X, 0, 9, 0, 0)); break;
        }
    }
    // Pads to n - 1 so that the exit makes exactly n.
    while (p.size() + 1 < n)
        p.push_back(bench_insn(BPF_OP_ADD64_K, 0, 0, 0, 1));
    p.push_back(bench_insn(BPF_OP_EXIT, 0, 0, 0, 0));
    return p;
}
