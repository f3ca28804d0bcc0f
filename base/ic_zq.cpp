/*
 * A message bus with a fixed array of 16 listener slots. Registration searches for a free slot
 * under a recursive mutex, fills in the mask, function and user bytes, and publishes the in-use
 * bit last. IC_Output takes no lock: it reads each slot's bit with acquire ordering, calls every
 * listener whose mask shares a bit with the level, passing its slot's copy of the user bytes, and
 * then prints the message. Level names map to single bits in both directions.
 */
#include "base/ic_zq.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/errcode_utl.h"
#include "base/mutex_utl.h"
#include "base/sprintf_utl.h"

static const char ZQ_MOD[] = "ic_zq";

static ic_slot ic_slots[IC_SLOT_COUNT];
static mutex_rec ic_mutex;

// Runs before main, so the mutex is ready before the first registration.
__attribute__((constructor)) static void _ic_init(void)
{
    MUTEX_InitRecursive(&ic_mutex);
}

static const struct {
    uint32_t level;
    const char *name;
} ic_level_names[] = {
    {IC_LEVEL_FATAL, "fatal"}, {IC_LEVEL_ERR, "err"},   {IC_LEVEL_WARN, "warn"},
    {IC_LEVEL_FAIL, "fail"},   {IC_LEVEL_INFO, "info"}, {IC_LEVEL_DEBUG, "debug"},
};

// The slot fields are plain integers; atomic_ref gives atomic access to them without changing the
// struct.
static std::atomic_ref<uint8_t> _ic_flags(ic_slot *s)
{
    return std::atomic_ref<uint8_t>(s->flags);
}

static std::atomic_ref<uint32_t> _ic_mask(ic_slot *s)
{
    return std::atomic_ref<uint32_t>(s->level_mask);
}

// Only slots of the bus's own array are accepted.
static bool _ic_is_slot(const ic_slot *s)
{
    // A pointer outside the array is ignored by the callers, so a stray pointer is never written
    // through.
    for (const ic_slot &own : ic_slots)
        if (s == &own)
            return true;
    return false;
}

ic_slot *IC_Reg(ic_listener fn, const void *user_data, uint32_t level_mask)
{
    if (MUTEX_Lock(&ic_mutex, ZQ_MOD, __LINE__) != 0)
        return nullptr;
    ic_slot *slot = nullptr;
    for (ic_slot &s : ic_slots) {
        if (!(_ic_flags(&s).load(std::memory_order_relaxed) & IC_SLOT_IN_USE)) {
            slot = &s;
            break;
        }
    }
    if (slot) {
        _ic_mask(slot).store(level_mask, std::memory_order_relaxed);
        slot->fn = fn;
        // Exactly 32 bytes are copied whenever user_data is given, so it must point at that many.
        if (user_data)
            memcpy(slot->user_bytes, user_data, sizeof(slot->user_bytes));
        // Together with the release store below, this orders the mask, function and user bytes
        // before the in-use bit becomes visible.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        _ic_flags(slot).store(IC_SLOT_IN_USE, std::memory_order_release);
    }
    MUTEX_UnLock(&ic_mutex);
    return slot;
}

void IC_UnReg(ic_slot *slot)
{
    if (!slot || !_ic_is_slot(slot))
        return;
    _ic_flags(slot).store(0, std::memory_order_release);
}

void IC_SetLevel(ic_slot *slot, uint32_t level_mask)
{
    if (!slot || !_ic_is_slot(slot))
        return;
    _ic_mask(slot).store(level_mask, std::memory_order_relaxed);
}

int IC_Output(uint32_t level, const char *message)
{
    const char *msg = message ? message : "";
    for (ic_slot &s : ic_slots) {
        if (!(_ic_flags(&s).load(std::memory_order_acquire) & IC_SLOT_IN_USE))
            continue;
        // A level of 0 shares no bit with any mask, so it reaches no listener but is still
        // printed.
        if (s.fn && (level & _ic_mask(&s).load(std::memory_order_relaxed)))
            s.fn(msg, s.user_bytes);
    }
    printf("\e[32m%s\e[0m", msg);
    return fflush(stdout);
}

int IC_Print(uint32_t level, const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    ZQ_Vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return IC_Output(level, buf);
}

uint32_t IC_GetLevelByName(const char *name)
{
    if (!name)
        return 0;
    // "all" yields every bit; an unknown or NULL name yields 0, which selects nothing.
    if (strcasecmp(name, "all") == 0)
        return IC_LEVEL_ALL;
    for (const auto &l : ic_level_names)
        if (strcasecmp(name, l.name) == 0)
            return l.level;
    return 0;
}

int IC_GetLevelNames(uint32_t level_mask, const char *names[])
{
    int n = 0;
    for (const auto &l : ic_level_names)
        if (level_mask & l.level) {
            // With names NULL only the count is produced; for example mask 0x12 gives 2 (err and
            // info).
            if (names)
                names[n] = l.name;
            n++;
        }
    return n;
}
