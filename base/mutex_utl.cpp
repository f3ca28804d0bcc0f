/*
 * Wraps pthread mutexes and condition variables with bookkeeping for the last lock. A packed
 * 32-bit info word holds the caller's line in bits 0-14, an initialised flag in bit 15 and the
 * lock depth in bits 16-31, and a file pointer records the caller's file. Lock and TryLock take
 * the pthread lock first and only then record the location and raise the depth through
 * _mutex_taken. UnLock clears the location and lowers the depth before releasing. COND_Wait lowers
 * the depth across the wait and raises it after waking. Only the holder writes the bookkeeping.
 */
#include "base/mutex_utl.h"

#include <atomic>
#include <cerrno>

#include "base/errcode_utl.h"
#include "base/sprintf_utl.h"

static const char ZQ_MOD[] = "mutex_utl";

// The bookkeeping is written by the holder only, but a dump or a depth query
// may read it from another thread, so it is accessed as relaxed atomics.
static uint32_t _mutex_info(const mutex_rec *m)
{
    // The const_cast serves only this load; nothing is written through it.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(m->info)).load(std::memory_order_relaxed);
}

static void _mutex_set_info(mutex_rec *m, uint32_t info)
{
    std::atomic_ref<uint32_t>(m->info).store(info, std::memory_order_relaxed);
}

static void _mutex_set_file(mutex_rec *m, const char *file)
{
    std::atomic_ref<const char *>(m->file).store(file, std::memory_order_relaxed);
}

static uint32_t _mutex_depth(uint32_t info)
{
    // The depth is the top 16 bits: info 0x0002802A has depth 2.
    return info >> MUTEX_INFO_DEPTH_SHIFT;
}

static uint32_t _mutex_with_depth(uint32_t info, uint32_t depth)
{
    // Keeps the line and the INITED bit and replaces the depth: info 0x802A with depth 3 gives
    // 0x0003802A.
    return (info & 0xFFFFu) | depth << MUTEX_INFO_DEPTH_SHIFT;
}

static int _mutex_init(mutex_rec *m, int type)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(&attr, type);
        if (rc == 0)
            rc = pthread_mutex_init(&m->mutex, &attr);
        // The attribute is destroyed whether or not the mutex init succeeded; rc keeps the first
        // failure.
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        char msg[256];
        ZQ_Snprintf(msg, sizeof(msg), "Can't init mutex, error %d", rc);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    _mutex_set_file(m, "");
    _mutex_set_info(m, MUTEX_INFO_INITED);
    return 0;
}

int MUTEX_InitRecursive(mutex_rec *m)
{
    if (!m)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    return _mutex_init(m, PTHREAD_MUTEX_RECURSIVE);
}

int MUTEX_Init(mutex_rec *m)
{
    if (!m)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    return _mutex_init(m, PTHREAD_MUTEX_DEFAULT);
}

int MUTEX_IsInited(const mutex_rec *m)
{
    // The && binds before ?:, so a null record yields 0.
    return m && (_mutex_info(m) & MUTEX_INFO_INITED) ? 1 : 0;
}

int MUTEX_Final(mutex_rec *m)
{
    if (!m)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = pthread_mutex_destroy(&m->mutex);
    // The info word is cleared only when destroy succeeds, so after a failed destroy the record
    // still reads as initialised.
    if (rc == 0)
        _mutex_set_info(m, 0);
    return rc;
}

// The bookkeeping of a lock just taken. A depth already at its maximum would
// wrap, so such a lock is given back and refused.
static int _mutex_taken(mutex_rec *m, const char *file, int line)
{
    uint32_t info = _mutex_info(m);
    uint32_t depth = _mutex_depth(info);
    // At depth 0xFFFF, one more level would shift out of the word, so the just-taken lock is
    // released and the caller does not hold it.
    if (depth >= MUTEX_DEPTH_MAX) {
        pthread_mutex_unlock(&m->mutex);
        char msg[256];
        ZQ_Snprintf(msg, sizeof(msg), "Mutex lock depth above %u at %s:%d", MUTEX_DEPTH_MAX, file ? file : "",
                    line);
        return ZQ_ERR(ZQ_ERR_REACH_MAX, msg);
    }
    info = (info & ~MUTEX_INFO_LINE_MASK) | ((uint32_t)line & MUTEX_INFO_LINE_MASK);
    _mutex_set_info(m, _mutex_with_depth(info, depth + 1));
    // The pointer is stored as given, so the string must stay valid while it is recorded.
    _mutex_set_file(m, file ? file : "");
    return 0;
}

int MUTEX_Lock(mutex_rec *m, const char *file, int line)
{
    if (!m)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc != 0) {
        char msg[256];
        ZQ_Snprintf(msg, sizeof(msg), "Can't lock mutex at %s:%d, error %d", file ? file : "", line, rc);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    // Bookkeeping starts only after the lock is held, which keeps the writer rule.
    return _mutex_taken(m, file, line);
}

int MUTEX_TryLock(mutex_rec *m, const char *file, int line)
{
    if (!m) {
        ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
        return 0;
    }
    int rc = pthread_mutex_trylock(&m->mutex);
    // A busy mutex is the normal "not taken" case and is not reported.
    if (rc == EBUSY)
        return 0;
    if (rc != 0) {
        char msg[256];
        ZQ_Snprintf(msg, sizeof(msg), "Can't lock mutex at %s:%d, error %d", file ? file : "", line, rc);
        ZQ_ERR(ZQ_ERR_FAIL, msg);
        return 0;
    }
    // A refused depth yields 0, and _mutex_taken has already unlocked.
    return _mutex_taken(m, file, line) == 0 ? 1 : 0;
}

int MUTEX_UnLock(mutex_rec *m)
{
    if (!m)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    uint32_t info = _mutex_info(m);
    uint32_t depth = _mutex_depth(info);
    // The check uses the bookkeeping, not pthread ownership.
    if (depth == 0)
        return ZQ_ERR(ZQ_ERR_FAIL, "Mutex is not locked");
    // Cleared before unlocking, because once unlocked another thread may take the mutex and write
    // the record.
    _mutex_set_file(m, "");
    // The line bits are cleared while the INITED flag and the lowered depth are kept.
    _mutex_set_info(m, _mutex_with_depth(info & ~MUTEX_INFO_LINE_MASK, depth - 1));
    return pthread_mutex_unlock(&m->mutex);
}

uint32_t MUTEX_GetDepth(const mutex_rec *m)
{
    return m ? _mutex_depth(_mutex_info(m)) : 0;
}

int COND_Init(pthread_cond_t *c)
{
    return pthread_cond_init(c, nullptr);
}

int COND_Final(pthread_cond_t *c)
{
    return pthread_cond_destroy(c);
}

int COND_Wait(pthread_cond_t *c, mutex_rec *m)
{
    if (!c || !m)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    uint32_t info = _mutex_info(m);
    uint32_t depth = _mutex_depth(info);
    if (depth == 0)
        return ZQ_ERR(ZQ_ERR_FAIL, "Mutex is not locked");
    // pthread_cond_wait releases the mutex, so the depth is lowered first for other holders to see
    // and update.
    _mutex_set_info(m, _mutex_with_depth(info, depth - 1));
    int rc = pthread_cond_wait(c, &m->mutex);
    // Back under the mutex: other holders may have changed the record meanwhile.
    info = _mutex_info(m);
    _mutex_set_info(m, _mutex_with_depth(info, _mutex_depth(info) + 1));
    return rc;
}

int COND_Signal(pthread_cond_t *c)
{
    return pthread_cond_signal(c);
}

int COND_Broadcast(pthread_cond_t *c)
{
    return pthread_cond_broadcast(c);
}
