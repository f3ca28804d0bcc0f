// BPF instructions and the walkers and analyses over them.
#pragma once

#include <cstdint>

// One 8-byte BPF instruction; a 64-bit immediate load (0x18) takes two, the
// second slot's imm holding the upper 32 bits.
struct bpf_insn {
    uint8_t code;
    uint8_t dst_reg : 4;
    uint8_t src_reg : 4;
    int16_t off;
    int32_t imm;
};
static_assert(sizeof(bpf_insn) == 8, "bpf_insn is 8 bytes");
