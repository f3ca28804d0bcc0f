/*
 * Checks the agent's slot table: with slots cleared, each forwarding call falls back to a fixed
 * result, a printed notice or an error record. A function stored in the JIT slot is what the JIT
 * call returns from, and a later store replaces the earlier one.
 */
#include "elf/vimbo_agent.h"

#include <gtest/gtest.h>

#include "base/errcode_utl.h"
#include "tests/support/zt.h"

// The start-up constructor of the engines fills every slot in a full link;
// these tests empty them.
static int jit_calls;
// jit_one counts its calls, so its result shows how many times forwarding reached it.
static int jit_one(jit_req *, const jit_params *) { return ++jit_calls; }
static int jit_two(jit_req *, const jit_params *) { return 200; }

TEST(Agent, EmptySlotAnswers)
{
    VIMBO_AgentSetFunc(AGENT_JIT, nullptr);
    VIMBO_AgentSetFunc(AGENT_VM_RUN, nullptr);
    VIMBO_AgentSetFunc(AGENT_MAP_CREATE, nullptr);
    VIMBO_AgentSetFunc(AGENT_MAP_CLOSE, nullptr);

    // The error record is preset so the test can tell that the empty JIT slot leaves it alone
    // while the empty VM slot overwrites it.
    ErrCode_Set(-2, "before", "m", "f", 1);
    zt_capture_begin();
    int r = VIMBO_AgentJit(nullptr, nullptr);
    umap_header *m = VIMBO_AgentMapCreate(nullptr, "x");
    VIMBO_AgentMapClose(nullptr);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(r, -34);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(c.out, "\e[93mJit not support, to use raw code\e[0m\r\nMap not init yet!");
    EXPECT_STREQ(ErrCode_GetInfo(), "before") << "the empty jit slot reports nothing";

    EXPECT_EQ(VIMBO_AgentVmRun(nullptr, nullptr, nullptr), -7);
    EXPECT_STREQ(ErrCode_GetInfo(), "Not support bpf vm");
    EXPECT_STREQ(ErrCode_GetFileName(), "vimbo_agent");
}

TEST(Agent, SetAndForward)
{
    VIMBO_AgentSetFunc(AGENT_JIT, (void *)jit_one);
    // Stores under id 4 and the all-ones id leave the JIT slot holding jit_one, as the count of 1
    // below shows.
    VIMBO_AgentSetFunc(4, (void *)jit_two);
    VIMBO_AgentSetFunc(0xFFFFFFFFu, (void *)jit_two);
    jit_calls = 0;
    EXPECT_EQ(VIMBO_AgentJit(nullptr, nullptr), 1);
    VIMBO_AgentSetFunc(AGENT_JIT, (void *)jit_two);
    EXPECT_EQ(VIMBO_AgentJit(nullptr, nullptr), 200) << "the second pointer is kept";
    VIMBO_AgentSetFunc(AGENT_JIT, nullptr);
}
