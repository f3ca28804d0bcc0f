// An allocator whose frees go through the RCU engine: a block is released
// only once no reader can still be using it. Each block carries its rcu_head
// in front of the caller's bytes.
//
// mem_rcu and rcu_engine need each other by design and are one unit in two
// files: MemRcu_Free queues its release on the engine (RcuEngine_Call), and
// the engine's memory-operations record (RcuEngine_GetMemOps) hands out
// MemRcu_Malloc and MemRcu_Free.
#pragma once

#include <cstdint>

#define MEM_RCU_HEAD_ROOM 16 // bytes in front of the caller's address

// NULL when memory is short.
void *MemRcu_Malloc(uint32_t size, const char *file, int line);
void *MemRcu_ZMalloc(uint32_t size, const char *file, int line);
// A copy of size bytes of src.
void *MemRcu_Dup(const void *src, uint32_t size, const char *file, int line);
// Queues the release of a block from the functions above; NULL is ignored.
void MemRcu_Free(void *ptr);
