/*
 * Allocates each block with 16 spare bytes in front and hands the caller the address just after
 * them. On free it steps back over those bytes and uses them as the rcu_head passed to
 * RcuEngine_Call, whose callback later releases the whole block. MemRcu_Free therefore accepts
 * only pointers from these allocators.
 */
#include "base/mem_rcu.h"

#include <cstddef>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/rcu_engine.h"

static const char ZQ_MOD[] = "mem_rcu";

static_assert(sizeof(rcu_head) <= MEM_RCU_HEAD_ROOM, "the head fits in front of the caller's bytes");

void *MemRcu_Malloc(uint32_t size, const char *file, int line)
{
    // size + 16 must not wrap where size_t has 32 bits.
    if (size > SIZE_MAX - MEM_RCU_HEAD_ROOM)
        return nullptr;
    unsigned char *block = static_cast<unsigned char *>(MEM_Malloc(size_t{size} + MEM_RCU_HEAD_ROOM, file, line));
    if (!block)
        return nullptr;
    // A 100-byte request takes 116 bytes from MEM_Malloc, and the caller sees the block plus 16.
    return block + MEM_RCU_HEAD_ROOM;
}

void *MemRcu_ZMalloc(uint32_t size, const char *file, int line)
{
    void *p = MemRcu_Malloc(size, file, line);
    if (p)
        memset(p, 0, size);
    return p;
}

void *MemRcu_Dup(const void *src, uint32_t size, const char *file, int line)
{
    void *p = MemRcu_Malloc(size, file, line);
    if (p && size)
        memcpy(p, src, size);
    return p;
}

static void _mem_rcu_free(rcu_head *head)
{
    // The head sits at the block's start, so freeing it releases the entire allocation.
    ZQ_FREE(head);
}

void MemRcu_Free(void *ptr)
{
    if (!ptr)
        return;
    // This steps back over the 16 reserved bytes to reach the head written in front of the
    // caller's bytes.
    rcu_head *head = reinterpret_cast<rcu_head *>(static_cast<unsigned char *>(ptr) - MEM_RCU_HEAD_ROOM);
    RcuEngine_Call(head, _mem_rcu_free);
}
