// The process-wide RCU engine: one rcu_state, stepped every 100 ms by the
// timer service once the first release has been queued, and by the sync and
// barrier calls. Releases run on the stepping thread.
//
// rcu_engine and mem_rcu need each other by design and are one unit in two
// files: the engine's memory-operations record (RcuEngine_GetMemOps) hands
// out MemRcu_Malloc and MemRcu_Free, and MemRcu_Free queues its release on
// the engine (RcuEngine_Call).
#pragma once

#include <cstdint>

#include "base/rcu_utl.h"

// Queues a release (safe from any thread, also from a release callback).
// The first call starts the engine's periodic timer.
void RcuEngine_Call(rcu_head *head, rcu_fn fn);
// Read side: lock-free; the epoch returned is handed back to ReadUnlock, on
// the same thread. Between the two the reader may use any object it
// reaches, and no release queued meanwhile runs anywhere in the process: a
// reader that stays long (a BPF program run by the interpreter holds one for
// its whole run, also while it loops on the sleep or socket helpers) holds
// back every release for as long. An unlock of an epoch the calling thread
// holds no section of is ignored.
uint32_t RcuEngine_ReadLock(void);
void RcuEngine_ReadUnlock(uint32_t epoch);
// Return once every release queued before the call has run; never while a
// reader stays inside, so not from a release callback. Called from inside
// the caller's own read-side section (a BPF program run by the interpreter
// is inside one) they return at once, with ZQ_ERR_BUSY reported, and the
// releases run later.
void RcuEngine_Sync(void);
void RcuEngine_Sync2(void);
// At once when no reader is inside; otherwise steps until none is, or until
// two epoch switches have happened. Refused like sync inside a section.
void RcuEngine_Barrier(void);
// Whether the calling thread runs the engine's periodic step (releases run
// on the timer service's thread then, where no timer callback runs beside
// them), or the engine has no periodic step (its timer could not be added:
// releases run from syncs and barriers alone).
bool RcuEngine_InPeriodicStep(void);
// The engine's memory operations: MemRcu_Malloc, MemRcu_Free and a release
// through the engine.
const mem_ops *RcuEngine_GetMemOps(void);
