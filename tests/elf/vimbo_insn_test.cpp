/*
 * Checks the library's eBPF instruction helpers on small hand-built programs: the walkers that
 * visit calls and 64-bit loads, the stack-depth estimates, the 64-bit load and global-access
 * checks, call listing, helper-id remapping and immediate rebasing. Each program is a vector of
 * records made by I, and each length passed to the library is in bytes, taken from len_of, not a
 * count of instructions. Walker tests record the visited indices through log_cb into a walk_log,
 * whose scripted results decide whether a walk goes on. Error cases call ErrCode_Clear first and
 * then read the code, message or file name that was recorded, and printed output is read back
 * between zt_capture_begin and zt_capture_end.
 */
#include "elf/vimbo_insn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"

// The instruction builder under test, by a short name.
static bpf_insn I(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm)
{
    return VIMBO_INSN_Make(code, dst, src, off, imm);
}
// A shared exit instruction, zero in every field but the opcode.
static const bpf_insn EXIT = I(BPF_OP_EXIT, 0, 0, 0, 0);
// A move of 0 into r0, used to fill a slot with something that is neither an exit nor a use of
// r10.
static bpf_insn tb_nop() { return I(BPF_OP_MOV64_K, 0, 0, 0, 0); }
// Byte length of a program at 8 bytes per instruction, cast to the int32_t the library functions
// take as their length.
static int32_t len_of(const std::vector<bpf_insn> &v) { return (int32_t)(v.size() * 8); }

TEST(Insn, RegisterNibbles)
{
    bpf_insn in = I(BPF_OP_MOV64_X, 1, 10, 0, 0);
    uint8_t raw[8];
    memcpy(raw, &in, 8);
    // Byte 1 packs both registers: dst 1 plus src 10 shifted up by four gives 0xa1.
    EXPECT_EQ(raw[1], 0xa1) << "dst in the low nibble, src in the high nibble";
}

struct walk_log {
    // Indices the callback was handed, in the order of the calls.
    std::vector<uint32_t> seen;
    std::vector<int32_t> results;  // result per call, last repeated
};
// Records the index and returns the scripted result for this call: the k-th call returns
// results[k], calls past the end repeat the last entry, and an empty list returns 0 so the walk
// goes on.
static int32_t log_cb(const bpf_insn *, uint32_t index, void *user)
{
    auto *w = (walk_log *)user;
    w->seen.push_back(index);
    size_t k = w->seen.size() - 1;
    if (w->results.empty())
        return 0;
    return w->results[k < w->results.size() ? k : w->results.size() - 1];
}

TEST(Insn, Walkers)
{
    // 0 call helper, 1 call bpf, 2-3 ld_imm64, 4 callx, 5 call bpf, 6 exit;
    // the second slot of the load holds 0x85 in its opcode to show that the
    // load walker skips it while the call walkers do not.
    std::vector<bpf_insn> p = {
        I(BPF_OP_CALL, 0, 0, 0, 6),
        I(BPF_OP_CALL, 0, 1, 0, 3),
        I(BPF_OP_LD_IMM64, 1, 0, 0, 7),
        I(BPF_OP_CALL, 0, 0, 0, 0),
        I(BPF_OP_CALLX, 0, 2, 0, 0),
        I(BPF_OP_CALL, 0, 1, 0, -2),
        EXIT,
    };
    struct row {
        const char *name;
        // Every walker shares this signature: program, length in bytes, callback and user pointer;
        // each returns 0 after a full walk here.
        int (*walker)(const bpf_insn *, int32_t, insn_walk_fn, void *);
        std::vector<uint32_t> want;
    } rows[] = {
        {"any", VIMBO_INSN_WalkAnyCalls, {0, 1, 3, 4, 5}},
        {"bpf", VIMBO_INSN_WalkBpfCalls, {1, 5}},
        {"helper", VIMBO_INSN_WalkHelperCalls, {0, 3}},
        {"callx", VIMBO_INSN_WalkCallx, {4}},
        {"ldimm64", VIMBO_INSN_WalkLdImm64, {2}},
    };
    // The any walker sees bpf calls (src 1), helper calls (src 0) and callx together, while the
    // bpf and helper walkers split plain calls by their source register; each walker gets a fresh
    // log.
    for (auto &r : rows) {
        walk_log w;
        EXPECT_EQ(r.walker(p.data(), len_of(p), log_cb, &w), 0) << r.name;
        EXPECT_EQ(w.seen, r.want) << r.name;
    }
}

TEST(Insn, WalkStopsAndLengths)
{
    // Two bpf calls and then two exits, 32 bytes in all.
    std::vector<bpf_insn> p = {I(BPF_OP_CALL, 0, 1, 0, 1), I(BPF_OP_CALL, 0, 1, 0, 0), EXIT, EXIT};
    walk_log w;
    // The single result 5 is repeated for both calls, and since only a negative result stops a
    // walk, both are visited.
    w.results = {5};
    EXPECT_EQ(VIMBO_INSN_WalkBpfCalls(p.data(), len_of(p), log_cb, &w), 0) << "positive results go on";
    EXPECT_EQ(w.seen.size(), 2u);

    walk_log s;
    s.results = {-1};
    // With -1 the walk stops right after index 0 and returns that same -1.
    EXPECT_EQ(VIMBO_INSN_WalkBpfCalls(p.data(), len_of(p), log_cb, &s), -1);
    EXPECT_EQ(s.seen, std::vector<uint32_t>{0});

    walk_log a, b, c;
    // The byte length is divided by 8 with the remainder dropped; a negative length, down to
    // INT32_MIN, visits nothing and still returns 0.
    EXPECT_EQ(VIMBO_INSN_WalkBpfCalls(p.data(), 15, log_cb, &a), 0);
    EXPECT_EQ(a.seen, std::vector<uint32_t>{0}) << "15 bytes hold one instruction";
    EXPECT_EQ(VIMBO_INSN_WalkBpfCalls(p.data(), -8, log_cb, &b), 0);
    EXPECT_EQ(VIMBO_INSN_WalkBpfCalls(p.data(), INT32_MIN, log_cb, &c), 0);
    EXPECT_TRUE(b.seen.empty());
    EXPECT_TRUE(c.seen.empty());

    // Two loads and an exit: indices 0 and 2; a negative result of the
    // load walker ends it at once.
    std::vector<bpf_insn> l = {I(BPF_OP_LD_IMM64, 1, 0, 0, 1), I(0, 0, 0, 0, 0),
                               I(BPF_OP_LD_IMM64, 2, 0, 0, 2), I(0, 0, 0, 0, 0), EXIT};
    walk_log d, e;
    // The load walker visits 0 and 2 only, stepping over the second slots at 1 and 3.
    EXPECT_EQ(VIMBO_INSN_WalkLdImm64(l.data(), len_of(l), log_cb, &d), 0);
    EXPECT_EQ(d.seen, (std::vector<uint32_t>{0, 2}));
    e.results = {-7};
    // The callback's -7 ends the walk after index 0 and comes back as the walker's return.
    EXPECT_EQ(VIMBO_INSN_WalkLdImm64(l.data(), len_of(l), log_cb, &e), -7);
    EXPECT_EQ(e.seen, std::vector<uint32_t>{0});
}

TEST(Insn, UnalignedArray)
{
    // Code inside an image may start at any byte offset.
    std::vector<bpf_insn> p = {I(BPF_OP_MOV64_X, 6, 10, 0, 0), I(BPF_OP_ADD64_K, 6, 0, 0, -24),
                               I(BPF_OP_CALL, 0, 1, 0, 0), EXIT};
    // One spare byte in front puts the copied program at an odd address, so the reads below must
    // work on unaligned records.
    std::vector<uint8_t> raw(1 + p.size() * 8);
    memcpy(raw.data() + 1, p.data(), p.size() * 8);
    auto *u = (const bpf_insn *)(raw.data() + 1);
    // 24 comes from r6 = r10 followed directly by r6 += -24; the call at index 2 is the only bpf
    // call.
    EXPECT_EQ(VIMBO_INSN_GetStackSize(u, len_of(p)), 24u);
    walk_log w;
    EXPECT_EQ(VIMBO_INSN_WalkBpfCalls(u, len_of(p), log_cb, &w), 0);
    EXPECT_EQ(w.seen, std::vector<uint32_t>{2});
    EXPECT_EQ(VIMBO_INSN_GetCallsCount(u, len_of(p)), 1);
}

TEST(Insn, StackSize)
{
    struct row {
        const char *name;
        std::vector<bpf_insn> p;
        uint32_t want;
    } rows[] = {
        {"mov then add -24", {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_ADD64_K, 1, 0, 0, -24), EXIT}, 24},
        {"mov then sub 40", {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_SUB64_K, 1, 0, 0, 40), EXIT}, 40},
        {"add to another register",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_ADD64_K, 2, 0, 0, -24), EXIT},
         0},
        // a copy adjusted later cannot be followed: the full frame
        {"add not directly after",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_MOV64_K, 0, 0, 0, 0), I(BPF_OP_ADD64_K, 1, 0, 0, -24),
          EXIT},
         512},
        {"store and load through r10",
         {I(BPF_OP_STXDW, 10, 1, -8, 0), I(BPF_OP_LDXW, 0, 10, -64, 0), I(BPF_OP_STXDW, 1, 2, -200, 0), EXIT},
         64},
        {"ST immediate store", {I(BPF_OP_STW, 10, 0, -12, 7), EXIT}, 12},
        {"never touches r10", {I(BPF_OP_MOV64_K, 0, 0, 0, 1), EXIT}, 0},
        {"positive offset", {I(BPF_OP_STXDW, 10, 1, 8, 0), EXIT}, 0},
        {"move as the last slot", {I(BPF_OP_STXDW, 10, 1, -16, 0), I(BPF_OP_MOV64_X, 1, 10, 0, 0)}, 16},
        {"move as last ends the scan", {I(BPF_OP_MOV64_X, 1, 10, 0, 0)}, 0},
        {"most negative add",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_ADD64_K, 1, 0, 0, INT32_MIN), EXIT},
         0x80000000u},
        {"most negative sub",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_SUB64_K, 1, 0, 0, INT32_MIN), EXIT},
         0},
        {"most negative off", {I(BPF_OP_STXDW, 10, 1, INT16_MIN, 0), EXIT}, 32768},
        {"the next slot is examined too",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_MOV64_X, 2, 10, 0, 0), I(BPF_OP_SUB64_K, 2, 0, 0, 96),
          EXIT},
         96},
    };
    // want is the depth in bytes, and 512 is what is returned when a copy of r10 cannot be
    // followed. In the r10 row the deepest access is -64, so 64, while the store at -200 goes
    // through r1 and is not counted. A move of r10 in the last slot neither counts nor forces 512,
    // an add of INT32_MIN yields 0x80000000 while a subtract of it yields 0, and an offset of
    // INT16_MIN yields 32768.
    for (auto &r : rows)
        EXPECT_EQ(VIMBO_INSN_GetStackSize(r.p.data(), len_of(r.p)), r.want) << r.name;
}

TEST(Insn, StackSizeThroughCopiesOfR10)
{
    // cp and adj leave r6 pointing 16 bytes below r10, and accesses through r6 count from there: a
    // store at r6 - 8 reaches 24, a load at r6 - 32 reaches 48.
    const bpf_insn cp = I(BPF_OP_MOV64_X, 6, 10, 0, 0), adj = I(BPF_OP_ADD64_K, 6, 0, 0, -16);
    struct row {
        const char *name;
        std::vector<bpf_insn> p;
        uint32_t want;
    } rows[] = {
        // followed: accesses through the copy count from where it points
        {"store through the copy", {cp, adj, I(BPF_OP_STXDW, 6, 1, -8, 0), EXIT}, 24},
        {"load through the copy", {cp, adj, I(BPF_OP_LDXDW, 0, 6, -32, 0), EXIT}, 48},
        {"above the copy", {cp, adj, I(BPF_OP_STXDW, 6, 1, 8, 0), EXIT}, 16},
        {"plain copy", {cp, I(BPF_OP_STB, 6, 0, -40, 1), EXIT}, 40},
        {"atomic through the copy", {cp, adj, I(BPF_OP_ATOMIC_DW, 6, 1, -4, 0), EXIT}, 20},
        {"copy overwritten by a constant", {cp, adj, I(BPF_OP_MOV64_K, 6, 0, 0, 5), EXIT}, 16},
        {"copy compared", {cp, adj, I(BPF_OP_JNE_X, 6, 1, 0, 0), EXIT}, 16},
        // not followed: the full frame
        {"adjusted later",
         {cp, I(BPF_OP_MOV64_K, 3, 0, 0, 7), I(BPF_OP_ADD64_K, 6, 0, 0, -8), I(BPF_OP_STXDW, 6, 3, 0, 0),
          EXIT},
         512},
        {"adjusted twice", {cp, adj, I(BPF_OP_ADD64_K, 6, 0, 0, -8), I(BPF_OP_STXDW, 6, 3, 0, 0), EXIT}, 512},
        {"copied on", {cp, adj, I(BPF_OP_MOV64_X, 7, 6, 0, 0), I(BPF_OP_STXDW, 7, 1, -8, 0), EXIT}, 24},
        {"copied on, deepest copy counts",
         {I(BPF_OP_MOV64_X, 7, 10, 0, 0), I(BPF_OP_ADD64_K, 7, 0, 0, -4), I(BPF_OP_LDXDW, 0, 7, -4, 0), cp,
          adj, I(BPF_OP_MOV64_X, 7, 6, 0, 0), EXIT},
         20},
        {"copy of a copy adjusted",
         {cp, adj, I(BPF_OP_MOV64_X, 7, 6, 0, 0), I(BPF_OP_SUB64_K, 7, 0, 0, 8), EXIT},
         512},
        {"copied in 32 bits", {cp, adj, I(BPF_OP_MOV32_X, 7, 6, 0, 0), EXIT}, 512},
        {"added to another register", {cp, adj, I(BPF_OP_ADD64_X, 7, 6, 0, 0), EXIT}, 512},
        {"r10 added to a register", {I(BPF_OP_ADD64_X, 1, 10, 0, 0), EXIT}, 512},
        {"stored to memory", {cp, adj, I(BPF_OP_STXDW, 1, 6, 0, 0), EXIT}, 512},
        {"r10 stored to memory", {I(BPF_OP_STXDW, 1, 10, 0, 0), EXIT}, 512},
        {"r10 exchanged with memory", {I(BPF_OP_ATOMIC_DW, 1, 10, 0, 0xe1), EXIT}, 512},
        {"r10 written", {I(BPF_OP_ADD64_K, 10, 0, 0, -8), EXIT}, 512},
        // deeper than the full frame stays deeper
        {"deep and lost", {I(BPF_OP_STXDW, 10, 1, -1024, 0), cp, I(BPF_OP_NEG64, 6, 0, 0, 0), EXIT}, 1024},
    };
    // Overwriting or comparing the copy keeps the depth of adj alone, 16. A copy moved on in 32
    // bits, added into another register, stored to memory, adjusted twice or adjusted after other
    // instructions, and any write to r10 itself, all give 512. The last row keeps 1024: an access
    // through r10 deeper than 512 remains the result.
    for (auto &r : rows)
        EXPECT_EQ(VIMBO_INSN_GetStackSize(r.p.data(), len_of(r.p)), r.want) << r.name;
}

// A callee may reach the caller's stack below where the caller's own
// accesses end (clang makes that of container_of on a member's address), so
// a function that may hand r10 or a copy of it to another function of the
// program gets the full frame; a copy that a helper call or a new value ends
// first is handed to none.
TEST(Insn, StackSizeOfPointersHandedToCalls)
{
    // A call with src 1, to another function of the program; the src 0 calls in these rows are
    // helper calls.
    const bpf_insn call = I(BPF_OP_CALL, 0, 1, 0, 0);
    struct row {
        const char *name;
        std::vector<bpf_insn> p;
        uint32_t want;
    } rows[] = {
        {"copy of a copy in r1 to a call",
         {I(BPF_OP_MOV64_X, 6, 10, 0, 0), I(BPF_OP_ADD64_K, 6, 0, 0, -8), I(BPF_OP_MOV64_X, 1, 6, 0, 0), call,
          EXIT},
         512},
        {"r10 itself in r1", {I(BPF_OP_MOV64_X, 1, 10, 0, 0), call, EXIT}, 512},
        {"copy in r5 to callx",
         {I(BPF_OP_MOV64_X, 5, 10, 0, 0), I(BPF_OP_ADD64_K, 5, 0, 0, -16), I(BPF_OP_CALLX, 0, 0, 0, 0), EXIT},
         512},
        {"copy of a copy in r3 to a call",
         {I(BPF_OP_MOV64_X, 7, 10, 0, 0), I(BPF_OP_MOV64_X, 3, 7, 0, 0), call, EXIT},
         512},
        {"a jump on the way to a call",
         {I(BPF_OP_MOV64_X, 2, 10, 0, 0), I(BPF_OP_ADD64_K, 2, 0, 0, -8), I(BPF_OP_JEQ_K, 0, 0, 1, 0),
          I(BPF_OP_MOV64_K, 0, 0, 0, 0), call, EXIT},
         512},
        // the copy is gone before any call
        {"copy in r2 to a helper, then a call",
         {I(BPF_OP_MOV64_X, 2, 10, 0, 0), I(BPF_OP_ADD64_K, 2, 0, 0, -4), I(BPF_OP_CALL, 0, 0, 0, 1), call,
          EXIT},
         4},
        {"copy in r2 overwritten before the call",
         {I(BPF_OP_MOV64_X, 2, 10, 0, 0), I(BPF_OP_ADD64_K, 2, 0, 0, -8), I(BPF_OP_STXDW, 2, 0, 0, 0),
          I(BPF_OP_MOV64_K, 2, 0, 0, 1), call, EXIT},
         8},
        {"copy in r3 loaded over before the call",
         {I(BPF_OP_MOV64_X, 3, 10, 0, 0), I(BPF_OP_ADD64_K, 3, 0, 0, -8), I(BPF_OP_LDXDW, 3, 3, 0, 0), call,
          EXIT},
         8},
        {"copy in r1 then an exit", {I(BPF_OP_MOV64_X, 1, 10, 0, 0), EXIT, call, EXIT}, 0},
        {"copy in r1, no call",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_ADD64_K, 1, 0, 0, -8), I(BPF_OP_STXDW, 1, 0, -8, 0), EXIT},
         16},
        {"copy in r6 kept over a call",
         {I(BPF_OP_MOV64_X, 6, 10, 0, 0), I(BPF_OP_ADD64_K, 6, 0, 0, -8), call, I(BPF_OP_STXDW, 6, 0, 0, 0),
          EXIT},
         8},
        {"copy in r1 to a helper",
         {I(BPF_OP_MOV64_X, 1, 10, 0, 0), I(BPF_OP_ADD64_K, 1, 0, 0, -8), I(BPF_OP_CALL, 0, 0, 0, 1), EXIT},
         8},
    };
    // In these rows a copy that reaches a src 1 call or callx in r1, r2, r3 or r5, even past a
    // jump, gives 512. A helper call, a new value, a load into the register or an exit before the
    // call ends the copy, leaving only the depth of its own accesses: r2 = r10 - 8 with a store at
    // r2 + 0 gives 8. A copy in r6 lives past the call and still gives 8.
    for (auto &r : rows)
        EXPECT_EQ(VIMBO_INSN_GetStackSize(r.p.data(), len_of(r.p)), r.want) << r.name;
}

// A jump onto the add of a copy-and-adjust pair runs the add again: the copy
// moves on each time, like a copy adjusted later.
TEST(Insn, StackSizeOfLoopsThroughACopy)
{
    // A jump lands at its own index plus one plus off, or plus imm for JA32; the JLT at index 5
    // with off -4 lands on index 2, the add.
    const bpf_insn cp = I(BPF_OP_MOV64_X, 6, 10, 0, 0), adj = I(BPF_OP_ADD64_K, 6, 0, 0, -8),
                   st = I(BPF_OP_STXDW, 6, 7, 0, 0), inc = I(BPF_OP_ADD64_K, 7, 0, 0, 1);
    struct row {
        const char *name;
        std::vector<bpf_insn> p;
        uint32_t want;
    } rows[] = {
        {"loop back onto the add",
         {I(BPF_OP_MOV64_K, 7, 0, 0, 0), cp, adj, st, inc, I(BPF_OP_JLT_K, 7, 0, -4, 4),
          I(BPF_OP_LDXDW, 0, 6, 8, 0), EXIT},
         512},
        {"loop onto a subtract",
         {cp, I(BPF_OP_SUB64_K, 6, 0, 0, 8), st, inc, I(BPF_OP_JLT_K, 7, 0, -4, 4), EXIT},
         512},
        {"forward jump onto the add", {I(BPF_OP_JEQ_K, 7, 0, 1, 0), cp, adj, st, EXIT}, 512},
        {"32-bit jump onto the add", {cp, adj, st, inc, I(BPF_OP_JLT32_K, 7, 0, -4, 4), EXIT}, 512},
        {"gotol onto the add (distance in imm)", {cp, adj, st, inc, I(BPF_OP_JA32, 0, 0, 0, -4), EXIT}, 512},
        // the pair as a whole in the loop: the copy starts anew each time
        {"loop back onto the move", {cp, adj, st, inc, I(BPF_OP_JLT_K, 7, 0, -5, 4), EXIT}, 8},
        {"jump past the pair", {I(BPF_OP_JEQ_K, 7, 0, 2, 0), cp, adj, st, EXIT}, 8},
        {"gotol with a distance in off only", {cp, adj, st, inc, I(BPF_OP_JA32, 0, 0, -4, 0), EXIT}, 8},
    };
    // Landing on the add or subtract, by any kind of jump, gives 512, while landing on the move or
    // past the pair gives 8, the store at r6 + 0 after r6 = r10 - 8. The last row shows that JA32
    // takes its distance from imm and ignores off.
    for (auto &r : rows)
        EXPECT_EQ(VIMBO_INSN_GetStackSize(r.p.data(), len_of(r.p)), r.want) << r.name;
}

TEST(Insn, CheckLdImm64)
{
    // Loads 5 into r1; each row puts its second slot right after it.
    const bpf_insn ld = I(BPF_OP_LD_IMM64, 1, 0, 0, 5);
    struct row {
        const char *name;
        std::vector<bpf_insn> p;
        // msg is the exact error text expected alongside a return of -13.
        const char *msg;  // NULL: accepted
    } rows[] = {
        {"well formed", {ld, I(0, 0, 0, 0, -1), EXIT}, nullptr},
        {"two loads",
         {ld, I(0, 0, 0, 0, 1), I(BPF_OP_LD_IMM64, 2, 2, 0, 1), I(0, 0, 0, 0, 8), EXIT},
         nullptr},
        {"no load", {I(BPF_OP_CALL, 0, 1, 0, 0), EXIT}, nullptr},
        {"a call in the second slot",
         {ld, I(BPF_OP_CALL, 0, 1, 0, 3), EXIT},
         "Second slot of the 64-bit load at PC 0 is not empty: opcode 0x85, registers r0, r1, offset 0"},
        {"a destination register",
         {ld, I(0, 3, 0, 0, 0), EXIT},
         "Second slot of the 64-bit load at PC 0 is not empty: opcode 0x00, registers r3, r0, offset 0"},
        {"a source register",
         {EXIT, ld, I(0, 0, 9, 0, 0), EXIT},
         "Second slot of the 64-bit load at PC 1 is not empty: opcode 0x00, registers r0, r9, offset 0"},
        {"an offset",
         {ld, I(0, 0, 0, -2, 0), EXIT},
         "Second slot of the 64-bit load at PC 0 is not empty: opcode 0x00, registers r0, r0, offset -2"},
        {"in the last slot", {EXIT, ld}, "64-bit load without its second slot at PC 1"},
    };
    for (auto &r : rows) {
        ErrCode_Clear();
        // Only the second slot's opcode, registers and offset must be zero; its imm may hold
        // anything, as the -1 and 8 in the accepted rows show. Messages give the opcode in hex,
        // the registers as dst then src, and the offset.
        int rc = VIMBO_INSN_CheckLdImm64(r.p.data(), len_of(r.p));
        if (!r.msg) {
            EXPECT_EQ(rc, 0) << r.name;
            continue;
        }
        EXPECT_EQ(rc, -13) << r.name;
        EXPECT_STREQ(ErrCode_GetInfo(), r.msg) << r.name;
    }
    // a second slot holding 0x18 is refused, not taken as a load of its own
    std::vector<bpf_insn> p = {ld, I(BPF_OP_LD_IMM64, 0, 0, 0, 0), EXIT};
    // The second record fails the empty-slot check instead of starting a load pair of its own at
    // index 1.
    EXPECT_EQ(VIMBO_INSN_CheckLdImm64(p.data(), len_of(p)), -13);
}

TEST(Insn, StackSizeToExit)
{
    // Stores at -8 and -32, a jump with dst 10 and off -100, an exit, and a store at -256 after
    // the exit.
    std::vector<bpf_insn> p = {I(BPF_OP_STXDW, 10, 1, -8, 0), I(BPF_OP_STW, 10, 0, -32, 0),
                               I(BPF_OP_JA, 10, 0, -100, 0), EXIT, I(BPF_OP_STXDW, 10, 1, -256, 0)};
    EXPECT_EQ(VIMBO_INSN_GetStackSizeToExit(p.data(), len_of(p)), 32u) << "only classes 0-3, up to the exit";
    // Replacing the exit with a move of 0 lets the scan reach the store at -256.
    p[3] = tb_nop();
    EXPECT_EQ(VIMBO_INSN_GetStackSizeToExit(p.data(), len_of(p)), 256u) << "no exit: up to the end";
    // 16 bytes cover only the first two stores, so the result is 32.
    EXPECT_EQ(VIMBO_INSN_GetStackSizeToExit(p.data(), 16), 32u);
}

TEST(Insn, CallsInfo)
{
    // Calls at 0 (helper, imm 14), 2 (bpf, imm -3) and 3 (helper, imm 5), with a move at 1.
    std::vector<bpf_insn> p = {I(BPF_OP_CALL, 0, 0, 0, 14), I(BPF_OP_MOV64_K, 0, 0, 0, 0),
                               I(BPF_OP_CALL, 0, 1, 0, -3), I(BPF_OP_CALL, 0, 0, 0, 5), EXIT};
    // Helper and bpf calls are counted alike.
    EXPECT_EQ(VIMBO_INSN_GetCallsCount(p.data(), len_of(p)), 3);
    insn_call_info info[3] = {};
    EXPECT_EQ(VIMBO_INSN_GetCallsInfo(p.data(), len_of(p), info, 3), 3);
    EXPECT_EQ(info[0].word, 0u);
    EXPECT_EQ(info[0].imm, 14);
    // word packs the index shifted left by one, with the low bit set for a bpf call: index 2 gives
    // 5, index 3 gives 6; imm is kept as the call holds it.
    EXPECT_EQ(info[1].word, (2u << 1) | 1);
    EXPECT_EQ(info[1].imm, -3);
    EXPECT_EQ(info[2].word, 3u << 1);

    insn_call_info two[3] = {};
    ErrCode_Clear();
    // With room for two of the three calls, the first two entries are filled and -8 is returned,
    // also recorded as the error code with the file name vimbo_insn; the third entry keeps its
    // zero.
    EXPECT_EQ(VIMBO_INSN_GetCallsInfo(p.data(), len_of(p), two, 2), -8);
    EXPECT_EQ(ErrCode_GetCode(), -8);
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_insn");
    EXPECT_EQ(two[1].imm, -3);
    EXPECT_EQ(two[2].word, 0u) << "nothing past the capacity";
}

static int32_t map_ids(int32_t id, void *user)
{
    // Counts each call; id 99 maps to 0, which the fixup reports as unsupported, and every other
    // id gains 1000.
    ++*(int *)user;
    return id == 99 ? 0 : id + 1000;
}

TEST(Insn, FixupExtCalls)
{
    std::vector<bpf_insn> p = {I(BPF_OP_CALL, 0, 0, 0, 1), I(BPF_OP_CALL, 0, 1, 0, 2),
                               I(BPF_OP_CALL, 0, 0, 0, 99), I(BPF_OP_CALL, 0, 0, 0, 3), EXIT};
    int calls = 0;
    zt_capture_begin();
    // Only helper calls, src 0, are mapped: index 0 becomes 1001, index 1 is passed over, and id
    // 99 at index 2 stops the pass with -7 before index 3, so map_ids runs twice.
    int r = VIMBO_INSN_FixupExtCalls(p.data(), len_of(p), map_ids, &calls);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(r, -7);
    EXPECT_EQ(calls, 2) << "stops at the first unsupported id";
    EXPECT_EQ(p[0].imm, 1001);
    EXPECT_EQ(p[1].imm, 2) << "calls with src 1 are left alone";
    EXPECT_EQ(p[2].imm, 99);
    EXPECT_EQ(p[3].imm, 3);
    EXPECT_NE(c.out.find("Warnning:vimbo_insn("), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Not support func id 99"), std::string::npos) << c.out;

    p[2].imm = 4;
    // With index 2 set to 4 the pass completes and returns 0, mapping both remaining helper calls.
    EXPECT_EQ(VIMBO_INSN_FixupExtCalls(p.data(), len_of(p), map_ids, &calls), 0);
    EXPECT_EQ(p[2].imm, 1004);
    EXPECT_EQ(p[3].imm, 1003);
}

TEST(Insn, ShowPcAccessGlobal)
{
    struct row {
        const char *name;
        std::vector<bpf_insn> p;
        int want;
        // msg is the error text expected when want is -1; rows with NULL check only the return.
        const char *msg;
    } rows[] = {
        {"atomic add", {I(BPF_OP_ATOMIC_DW, 1, 2, 0, 0), EXIT}, 0, nullptr},
        {"plain load and store",
         {I(BPF_OP_LDXDW, 1, 2, 0, 0), I(BPF_OP_STXDW, 1, 2, 0, 0), EXIT},
         0,
         nullptr},
        {"LDX mode 0x80", {I(BPF_OP_LDXSW, 1, 2, 0, 0), EXIT}, -1, "pc=0, opcode=0x81, imm=0"},
        {"LDX MEM imm 5", {EXIT, I(BPF_OP_LDXW, 1, 2, 0, 5)}, -1, "pc=1, opcode=0x61, imm=5"},
        {"STX MEM imm -1", {I(BPF_OP_STXW, 1, 2, 0, -1)}, -1, "pc=0, opcode=0x63, imm=4294967295"},
        {"load in the last slot", {EXIT, I(BPF_OP_LD_IMM64, 1, 0, 0, 0)}, -1, "pc=1, opcode=0x18"},
        {"bad second slot", {I(BPF_OP_LD_IMM64, 1, 0, 0, 0), I(0, 0, 0, 1, 0)}, -1, "pc=0, opcode=0x18"},
        {"map with high imm",
         {I(BPF_OP_LD_IMM64, 1, 1, 0, 0), I(0, 0, 0, 0, 3)},
         -1,
         "pc=0, opcode=0x18, insn[1].imm=3"},
        {"function address", {I(BPF_OP_LD_IMM64, 1, 4, 0, 0x40), I(0, 0, 0, 0, 9), EXIT}, 0, nullptr},
    };
    for (auto &r : rows) {
        ErrCode_Clear();
        zt_capture_begin();
        // Rows returning -1: a load from register in a mode other than memory, memory loads or
        // stores with a nonzero imm (printed as unsigned, so -1 shows as 4294967295), a 64-bit
        // load without a well-formed second slot, and a map load (src 1) whose second imm is not
        // zero. An atomic and a function-address load (src 4) pass.
        int got = VIMBO_INSN_ShowPcAccessGlobal(r.p.data(), len_of(r.p));
        zt_capture_end();
        EXPECT_EQ(got, r.want) << r.name;
        if (r.msg) {
            EXPECT_STREQ(ErrCode_GetInfo(), r.msg) << r.name;
        }
    }

    // The second slot of a global-data load is not examined as an
    // instruction of its own.
    std::vector<bpf_insn> g = {I(BPF_OP_LD_IMM64, 1, 2, 0, 1), I(0, 0, 0, 0, 16), EXIT};
    // A src 2 load prints the map id from its first imm and the offset from the second slot's imm
    // as a single line.
    zt_capture_begin();
    EXPECT_EQ(VIMBO_INSN_ShowPcAccessGlobal(g.data(), len_of(g)), 0);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(c.out, "insn 0 access map id 1 off 16 \n");
}

TEST(Insn, RebaseImms)
{
    // Slots 0 and 3 are bpf calls, 1 and 5 are 64-bit loads of a function address (src 4) and of
    // global data (src 2), and 4 is a helper call.
    std::vector<bpf_insn> p = {I(BPF_OP_CALL, 0, 1, 0, 5), I(BPF_OP_LD_IMM64, 1, 4, 0, 0x10),
                               I(0, 0, 0, 0, 0),           I(BPF_OP_CALL, 0, 1, 0, -2),
                               I(BPF_OP_CALL, 0, 0, 0, 7), I(BPF_OP_LD_IMM64, 1, 2, 0, 0x10),
                               I(0, 0, 0, 0, 0),           EXIT};
    VIMBO_INSN_RebaseImms(p.data(), len_of(p), 24);  // slots below 3
    // The bpf call at slot 0 gains 8 and the function-address load the full 24, while the other
    // records keep their imm.
    EXPECT_EQ(p[0].imm, 5 + 8);
    EXPECT_EQ(p[1].imm, 0x10 + 24);
    EXPECT_EQ(p[3].imm, -2) << "slot 3 is not below delta / 8";
    EXPECT_EQ(p[4].imm, 7) << "helper call";
    EXPECT_EQ(p[5].imm, 0x10) << "global data is not code";

    std::vector<bpf_insn> w = {I(BPF_OP_LD_IMM64, 1, 4, 0, INT32_MAX), I(0, 0, 0, 0, 0)};
    // delta is added in 32 bits and wraps: INT32_MAX + 1 becomes INT32_MIN, and INT32_MIN - 8
    // comes back round to INT32_MAX - 7.
    VIMBO_INSN_RebaseImms(w.data(), len_of(w), 1);
    EXPECT_EQ(w[0].imm, INT32_MIN) << "32-bit wrap-around";
    VIMBO_INSN_RebaseImms(w.data(), len_of(w), -8);
    EXPECT_EQ(w[0].imm, INT32_MAX - 7);
}
