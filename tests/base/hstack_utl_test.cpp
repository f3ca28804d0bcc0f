/*
 * Checks the pointer stack in base/hstack_utl.h using small integers turned into pointers, so
 * order can be checked by value. A stack created with capacity 0 is growable: it starts at 128
 * slots and reaches 256 on the 129th push. A stack created with a fixed capacity refuses pushes
 * past it. The tests also cover pop, peek and index access on full, partly used and empty stacks,
 * and creation sizes whose byte count cannot be represented.
 */
#include "base/hstack_utl.h"

#include <gtest/gtest.h>

#include <cstdint>

// Gives each test value a distinct pointer that is easy to compare.
static void *P(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

TEST(HStack, GrowableKeepsOrder)
{
    hstack *s = HSTACK_Create(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(HSTACK_IsGrowable(s), 1);
    EXPECT_EQ(HSTACK_GetCapacity(s), 128u);
    for (uintptr_t i = 1; i <= 129; i++)
        ASSERT_EQ(HSTACK_Push(s, P(i)), 0);
    EXPECT_EQ(HSTACK_GetCapacity(s), 256u);
    EXPECT_EQ(HSTACK_GetCount(s), 129u);
    for (uint32_t i = 0; i < 129; i++)
        ASSERT_EQ(HSTACK_GetByIndex(s, i), P(i + 1));
    EXPECT_EQ(HSTACK_GetByIndex(s, 129), nullptr);
    void *out = nullptr;
    EXPECT_EQ(HSTACK_Peek(s, &out), 0);
    EXPECT_EQ(out, P(129));
    EXPECT_EQ(HSTACK_Pop(s, &out), 0);
    EXPECT_EQ(out, P(129));
    // Pop takes a null output and still removes the top, so the two pops bring 129 down to 127.
    EXPECT_EQ(HSTACK_Pop(s, nullptr), 0);
    EXPECT_EQ(HSTACK_GetCount(s), 127u);
    HSTACK_Clear(s);
    EXPECT_EQ(HSTACK_GetCount(s), 0u);
    HSTACK_Destroy(s);
    HSTACK_Destroy(nullptr);
}

TEST(HStack, FixedAndEmpty)
{
    hstack *s = HSTACK_Create(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(HSTACK_IsGrowable(s), 0);
    EXPECT_EQ(HSTACK_Push(s, P(1)), 0);
    EXPECT_EQ(HSTACK_Push(s, P(2)), 0);
    EXPECT_EQ(HSTACK_Push(s, P(3)), -15);
    EXPECT_EQ(HSTACK_GetCount(s), 2u);
    EXPECT_EQ(HSTACK_GetCapacity(s), 2u);

    void *out = P(7);
    EXPECT_EQ(HSTACK_Pop(s, &out), 0);
    EXPECT_EQ(out, P(2));
    EXPECT_EQ(HSTACK_Pop(s, &out), 0);
    EXPECT_EQ(out, P(1));
    out = P(7);
    // On an empty stack, Pop returns the empty code and also sets the output to null.
    EXPECT_EQ(HSTACK_Pop(s, &out), -16);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HSTACK_Pop(s, nullptr), -16);
    out = P(7);
    // Unlike Pop, a failing Peek leaves the output as it was.
    EXPECT_EQ(HSTACK_Peek(s, &out), -16);
    EXPECT_EQ(out, P(7));

    // Slots between count and capacity can be set but are not counted.
    EXPECT_EQ(HSTACK_SetByIndex(s, 1, P(5)), 0);
    EXPECT_EQ(HSTACK_GetCount(s), 0u);
    EXPECT_EQ(HSTACK_GetByIndex(s, 1), nullptr);
    EXPECT_EQ(HSTACK_SetByIndex(s, 2, P(5)), -8);
    HSTACK_Destroy(s);
}

TEST(HStack, CapacityThatCannotBeAllocated)
{
    // On a 32-bit build this many pointer slots would wrap the byte size.
    if (sizeof(void *) != 4)
        GTEST_SKIP() << "the slot count only wraps the allocation size on 32-bit builds";
    // 0x40000001 slots of 4 bytes make 0x100000004 bytes, which wraps to 4 in 32 bits.
    EXPECT_EQ(HSTACK_Create(0x40000001u), nullptr);
    EXPECT_EQ(HSTACK_Create(0xffffffffu), nullptr);
}
