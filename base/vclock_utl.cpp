#include "base/vclock_utl.h"

#include <atomic>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vclock_utl";

// A locked wheel takes its recursive mutex in every operation; an unlocked
// one belongs to a single thread.
static int _vclock_lock(vclock *w)
{
    if (!(w->flags & VCLOCK_FLAG_LOCKED))
        return 0;
    return MUTEX_Lock(&w->lock, ZQ_MOD, __LINE__);
}

static void _vclock_unlock(vclock *w)
{
    if (w->flags & VCLOCK_FLAG_LOCKED)
        MUTEX_UnLock(&w->lock);
}

// The address of this variable tells threads apart: it is the mark a step
// leaves of the thread that runs a callback.
static thread_local char _vclock_self;

// Whether a callback of a timer within [lo, hi) runs now on another thread
// than the caller's; under the lock.
static bool _vclock_firing_elsewhere(const vclock *w, uintptr_t lo, uintptr_t hi)
{
    uintptr_t f = reinterpret_cast<uintptr_t>(w->firing);
    return w->firing && f >= lo && f < hi && w->firing_thread != &_vclock_self;
}

// Called locked, returns locked: waits until a callback running now returns.
static int _vclock_wait_callback(vclock *w)
{
    std::atomic_ref<uint32_t> fired(w->fired);
    uint32_t seen = fired.load(std::memory_order_relaxed);
    _vclock_unlock(w);
    fired.wait(seen, std::memory_order_acquire);
    return _vclock_lock(w);
}

// Puts t at the head of the list s heads.
static void _vclock_list_add(vclock_slot *s, vclock_timer *t)
{
    t->prev = nullptr;
    t->next = s->next;
    if (s->next)
        s->next->prev = t;
    else
        s->prev = t;
    s->next = t;
    s->count++;
}

// Takes t out of the list s heads.
static void _vclock_list_del(vclock_slot *s, vclock_timer *t)
{
    if (t->prev)
        t->prev->next = t->next;
    else
        s->next = t->next;
    if (t->next)
        t->next->prev = t->prev;
    else
        s->prev = t->prev;
    s->count--;
    t->prev = nullptr;
    t->next = nullptr;
}

static void _vclock_unlink(vclock_timer *t)
{
    _vclock_list_del(t->slot, t);
    t->slot = nullptr;
}

// Where the wheel holds a timer is in the timer itself, in its slot field: a
// slot of the levels while it is scheduled, the wheel's paused mark while it
// is paused and counted, nothing otherwise. The mark is an address only this
// wheel owns and heads no list: nothing leads from the wheel to a paused
// timer, so telling one from a record the wheel never saw takes one
// comparison, and its owner may free it.
static bool _vclock_is_paused(const vclock *w, const vclock_timer *t)
{
    return t->slot == &w->paused;
}

static bool _vclock_is_scheduled(const vclock *w, const vclock_timer *t)
{
    return t->slot && !_vclock_is_paused(w, t);
}

static void _vclock_mark_paused(vclock *w, vclock_timer *t)
{
    t->prev = nullptr;
    t->next = nullptr;
    t->slot = &w->paused;
    w->paused.count++;
}

// Takes a timer out of wherever the wheel holds it, its slot or the paused
// mark; whether it was held (and so counted).
static bool _vclock_take(vclock *w, vclock_timer *t)
{
    if (!t->slot)
        return false;
    if (_vclock_is_paused(w, t)) {
        w->paused.count--;
        t->slot = nullptr;
    } else {
        _vclock_unlink(t);
    }
    return true;
}

// Links the timer ticks steps from now: on the level where ticks, shifted
// down by 6 bits per level, is below 64, in the slot that many places after
// the level's current one, at the head of the slot.
static void _vclock_insert(vclock *w, vclock_timer *t, uint32_t ticks)
{
    _vclock_take(w, t);
    t->expire = w->now + ticks;
    int level = 0;
    while (ticks >= VCLOCK_SLOTS) {
        ticks >>= VCLOCK_SLOT_BITS;
        level++;
    }
    vclock_slot *s = &w->slots[level][(ticks + w->index[level]) % VCLOCK_SLOTS];
    _vclock_list_add(s, t);
    t->slot = s;
}

// Scheduling from outside a step: the current level-0 slot has fired
// already, so a timer due now goes to the next step instead of waiting a
// whole turn of the wheel.
static void _vclock_schedule(vclock *w, vclock_timer *t, uint32_t ticks)
{
    _vclock_insert(w, t, ticks ? ticks : 1);
}

// Whether the timer is linked in one of this wheel's slots. The record may
// be uninitialised, so its slot pointer is only compared, never followed,
// until the slot's own list shows the timer.
static bool _vclock_holds(const vclock *w, const vclock_timer *t)
{
    uintptr_t s = reinterpret_cast<uintptr_t>(t->slot);
    uintptr_t base = reinterpret_cast<uintptr_t>(&w->slots[0][0]);
    if (s < base || s >= base + sizeof(w->slots) || (s - base) % sizeof(vclock_slot) != 0)
        return false;
    const vclock_slot *slot = &w->slots[0][0] + (s - base) / sizeof(vclock_slot);
    for (const vclock_timer *n = slot->next; n; n = n->next)
        if (n == t)
            return true;
    return false;
}

int VCLOCK_Init(vclock *w, int locked)
{
    if (!w)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    memset(w, 0, sizeof(*w));
    if (locked) {
        int rc = MUTEX_InitRecursive(&w->lock);
        if (rc < 0)
            return rc;
        w->flags |= VCLOCK_FLAG_LOCKED;
    }
    return 0;
}

vclock *VCLOCK_Create(int locked)
{
    vclock *w = static_cast<vclock *>(ZQ_MALLOC(sizeof(vclock)));
    if (!w) {
        ZQ_ERR(ZQ_ERR_NO_MEMORY, "No memory for a timing wheel");
        return nullptr;
    }
    if (VCLOCK_Init(w, locked) < 0) {
        ZQ_FREE(w);
        return nullptr;
    }
    return w;
}

void VCLOCK_Fini(vclock *w)
{
    if (w && (w->flags & VCLOCK_FLAG_LOCKED)) {
        MUTEX_Final(&w->lock);
        w->flags &= ~VCLOCK_FLAG_LOCKED;
    }
}

void VCLOCK_Delete(vclock *w)
{
    if (!w)
        return;
    VCLOCK_Fini(w);
    ZQ_FREE(w);
}

int VCLOCK_AddTimer(vclock *w, vclock_timer *t, uint32_t first_ticks, uint32_t period_ticks, uint32_t flags,
                    vclock_timer_fn fn, const void *ud)
{
    if (!w || !t)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    // Adding a timer that is still scheduled or paused replaces its schedule;
    // it counts once. The record may be new, so a slot it names counts only
    // when the slot's list shows it.
    if (_vclock_holds(w, t) || _vclock_is_paused(w, t)) {
        _vclock_take(w, t);
        w->timer_count--;
    }
    t->prev = nullptr;
    t->next = nullptr;
    t->slot = nullptr;
    if (ud)
        memcpy(t->ud, ud, VCLOCK_UD_SIZE);
    t->period = period_ticks;
    t->flags = flags;
    t->fn = fn;
    w->timer_count++;
    if (flags & VCLOCK_TIMER_PAUSED)
        _vclock_mark_paused(w, t);
    else
        _vclock_schedule(w, t, first_ticks + 1);
    _vclock_unlock(w);
    return 0;
}

void VCLOCK_SetTimerFunc(vclock_timer *t, vclock_timer_fn fn, const void *ud)
{
    if (!t)
        return;
    if (ud)
        memcpy(t->ud, ud, VCLOCK_UD_SIZE);
    t->fn = fn;
}

int VCLOCK_SetFunc(vclock *w, vclock_timer *t, vclock_timer_fn fn)
{
    if (!w || !t)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    t->fn = fn;
    _vclock_unlock(w);
    return 0;
}

static int _vclock_del_timer(vclock *w, vclock_timer *t)
{
    if (!t)
        return ZQ_ERR(ZQ_ERR_NO_SUCH, "No timer to delete");
    if (!w)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    uintptr_t at = reinterpret_cast<uintptr_t>(t);
    for (;;) {
        // a deleted paused timer is no longer paused: resuming it is refused
        bool paused = _vclock_is_paused(w, t);
        if (_vclock_take(w, t)) {
            w->timer_count--;
            if (paused)
                t->flags &= ~VCLOCK_TIMER_PAUSED;
        }
        if (!_vclock_firing_elsewhere(w, at, at + 1))
            break;
        // its callback may have put it back meanwhile: taken out again
        rc = _vclock_wait_callback(w);
        if (rc < 0)
            return rc;
    }
    _vclock_unlock(w);
    return 0;
}

int VCLOCK_DelTimer(vclock *w, vclock_timer *t)
{
    return _vclock_del_timer(w, t);
}

int VCLOCK_DelTimersIn(vclock *w, const void *start, size_t size)
{
    if (!w || !start || size < sizeof(vclock_timer))
        return 0;
    uintptr_t lo = reinterpret_cast<uintptr_t>(start);
    uintptr_t hi = size > UINTPTR_MAX - lo ? UINTPTR_MAX : lo + size;
    const uintptr_t align = alignof(vclock_timer);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    for (;;) {
        // Each place a record can start at: only one the wheel's own list
        // shows is taken out.
        for (uintptr_t a = (lo + align - 1) / align * align; a <= hi - sizeof(vclock_timer); a += align) {
            vclock_timer *t = reinterpret_cast<vclock_timer *>(a);
            if (_vclock_holds(w, t)) {
                _vclock_unlink(t);
                w->timer_count--;
            }
        }
        if (!_vclock_firing_elsewhere(w, lo, hi))
            break;
        rc = _vclock_wait_callback(w);
        if (rc < 0)
            return rc;
    }
    _vclock_unlock(w);
    return 0;
}

int VCLOCK_IsRunning(vclock *w, const vclock_timer *t)
{
    if (!w || !t || _vclock_lock(w) < 0)
        return 0;
    int running = _vclock_is_scheduled(w, t) ? 1 : 0;
    _vclock_unlock(w);
    return running;
}

vclock_timer *VCLOCK_NewTimer(vclock *w, uint32_t first_ticks, uint32_t period_ticks, uint32_t flags,
                              vclock_timer_fn fn, const void *ud)
{
    if (!w) {
        ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
        return nullptr;
    }
    vclock_timer *t = static_cast<vclock_timer *>(ZQ_MALLOC(sizeof(vclock_timer)));
    if (!t) {
        ZQ_ERR(ZQ_ERR_NO_MEMORY, "No memory for a timer");
        return nullptr;
    }
    memset(t, 0, sizeof(*t));
    if (VCLOCK_AddTimer(w, t, first_ticks, period_ticks, flags, fn, ud) < 0) {
        ZQ_FREE(t);
        return nullptr;
    }
    return t;
}

void VCLOCK_FreeTimer(vclock *w, vclock_timer *t)
{
    if (!t)
        return;
    _vclock_del_timer(w, t);
    ZQ_FREE(t);
}

int VCLOCK_Pause(vclock *w, vclock_timer *t)
{
    if (!w || !t)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    // a scheduled timer stays held, now paused; one the wheel does not hold
    // (it fired or was deleted) only gets the flag, and is counted when
    // resumed
    if (_vclock_is_scheduled(w, t)) {
        _vclock_unlink(t);
        _vclock_mark_paused(w, t);
    }
    t->flags |= VCLOCK_TIMER_PAUSED;
    _vclock_unlock(w);
    return 0;
}

int VCLOCK_Resume(vclock *w, vclock_timer *t, uint32_t ticks)
{
    if (!w || !t)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    if (!(t->flags & VCLOCK_TIMER_PAUSED)) {
        _vclock_unlock(w);
        return ZQ_ERR(ZQ_ERR_ALREADY_PROCESSED, "Timer is not paused");
    }
    if (!_vclock_take(w, t))
        w->timer_count++;
    t->flags &= ~VCLOCK_TIMER_PAUSED;
    _vclock_schedule(w, t, ticks);
    _vclock_unlock(w);
    return 0;
}

int VCLOCK_GetInfo(vclock *w, const vclock_timer *t, vclock_timer_info *info)
{
    if (!w || !t || !info)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    info->period = t->period;
    info->fn = t->fn;
    info->flags = t->flags;
    _vclock_unlock(w);
    return 0;
}

int VCLOCK_Restart(vclock *w, vclock_timer *t, uint32_t ticks, uint32_t period_ticks)
{
    if (!w || !t)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    t->period = period_ticks;
    // a timer that fired or was deleted is back in the wheel
    if (!_vclock_take(w, t))
        w->timer_count++;
    _vclock_schedule(w, t, ticks);
    _vclock_unlock(w);
    return 0;
}

int VCLOCK_ResetToPeriod(vclock *w, vclock_timer *t)
{
    if (!w || !t)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    if (t->expire - w->now != t->period)
        rc = VCLOCK_Restart(w, t, t->period, t->period);
    _vclock_unlock(w);
    return rc;
}

uint32_t VCLOCK_GetLeft(vclock *w, const vclock_timer *t)
{
    if (!w || !t || _vclock_lock(w) < 0)
        return 0;
    uint32_t left = t->expire - w->now;
    _vclock_unlock(w);
    return left;
}

// Advances the current slot numbers like the digits of a counter; returns
// the highest level whose slot number moved.
static int _vclock_advance(vclock *w)
{
    int level = 0;
    while (++w->index[level] == VCLOCK_SLOTS) {
        w->index[level] = 0;
        if (level == VCLOCK_LEVELS - 1)
            break;
        level++;
    }
    return level;
}

int VCLOCK_Step(vclock *w)
{
    if (!w)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _vclock_lock(w);
    if (rc < 0)
        return rc;
    w->now++;
    int top = _vclock_advance(w);

    // Cascade: the timers of each moved level's current slot go back in by
    // their time left, which puts them on a lower level (or level 0's current
    // slot when they are due now). The slot is emptied first, so a timer that
    // lands on the same level again cannot be met twice.
    for (int level = top; level >= 1; level--) {
        vclock_slot *s = &w->slots[level][w->index[level]];
        vclock_timer *t = s->next;
        s->next = nullptr;
        s->prev = nullptr;
        s->count = 0;
        while (t) {
            vclock_timer *next = t->next;
            t->prev = nullptr;
            t->next = nullptr;
            t->slot = nullptr;
            _vclock_insert(w, t, t->expire - w->now);
            t = next;
        }
    }

    // Fire: newest first. A periodic timer is back in the wheel before its
    // callback runs, so the callback may delete or restart it; a period of 0
    // would put it back into this very slot and is taken as one tick.
    vclock_slot *now = &w->slots[0][w->index[0]];
    while (now->next) {
        vclock_timer *t = now->next;
        _vclock_unlink(t);
        if (t->flags & VCLOCK_TIMER_PERIODIC)
            _vclock_schedule(w, t, t->period);
        else
            w->timer_count--;
        vclock_timer_fn fn = t->fn;
        w->firing = t;
        w->firing_thread = &_vclock_self;
        _vclock_unlock(w);
        if (fn)
            fn(t, t->ud);
        rc = _vclock_lock(w);
        if (rc < 0)
            return rc;
        // A delete waiting for this callback may go on (and free t).
        w->firing = nullptr;
        std::atomic_ref<uint32_t> fired(w->fired);
        fired.fetch_add(1, std::memory_order_release);
        fired.notify_all();
    }
    _vclock_unlock(w);
    return 0;
}
