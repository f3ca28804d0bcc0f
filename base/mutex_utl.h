// Mutexes and condition variables over the system library's, with the
// bookkeeping of the last lock: the caller's source file and line and the
// lock depth of a recursive mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

#define MUTEX_INFO_LINE_MASK 0x7FFFu  // bits 0-14: line of the last lock
#define MUTEX_INFO_INITED 0x8000u     // bit 15: the record is initialised
#define MUTEX_INFO_DEPTH_SHIFT 16     // bits 16-31: lock depth
#define MUTEX_DEPTH_MAX 0xFFFFu

// Records in static storage start zeroed, so MUTEX_IsInited tells whether a
// lazily initialised mutex exists yet. The bookkeeping fields are written
// only by the thread that holds the mutex.
struct mutex_rec {
    pthread_mutex_t mutex;
    uint32_t info;
    const char *file; // source file of the last lock; "" when not held
};

int MUTEX_InitRecursive(mutex_rec *m);
int MUTEX_Init(mutex_rec *m);
int MUTEX_IsInited(const mutex_rec *m);
int MUTEX_Final(mutex_rec *m);
// 0 once the mutex is held. A lock that fails (or that would take the depth
// past 65535) is reported and returns a negative code: the caller does not
// hold the mutex then.
__attribute__((warn_unused_result)) int MUTEX_Lock(mutex_rec *m, const char *file, int line);
// 1 when the mutex was taken; 0 when it is busy or the attempt failed (a
// failure other than busy is reported).
__attribute__((warn_unused_result)) int MUTEX_TryLock(mutex_rec *m, const char *file, int line);
// Clears the file and line, lowers the depth and unlocks: the system
// library's result. At depth 0 nothing is unlocked and -1 is reported.
int MUTEX_UnLock(mutex_rec *m);
uint32_t MUTEX_GetDepth(const mutex_rec *m);

int COND_Init(pthread_cond_t *c);
int COND_Final(pthread_cond_t *c);
// Waits with the record's mutex, which the caller holds; the depth is lowered
// while waiting and raised again after waking.
int COND_Wait(pthread_cond_t *c, mutex_rec *m);
int COND_Signal(pthread_cond_t *c);
int COND_Broadcast(pthread_cond_t *c);
