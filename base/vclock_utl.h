// A hierarchical timing wheel: six levels of 64 slots, one tick per step.
// Timers are records owned by their users; the wheel only links them, and a
// record must stay alive while it is scheduled. A paused timer is reached
// from nothing: its owner may free it (it stays in the count unless it is
// deleted first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/mutex_utl.h"

#define VCLOCK_LEVELS 6
#define VCLOCK_SLOTS 64
#define VCLOCK_SLOT_BITS 6

#define VCLOCK_TIMER_PERIODIC 0x01u // fires every period until deleted
#define VCLOCK_TIMER_PAUSED 0x02u   // added or paused without being scheduled

#define VCLOCK_FLAG_LOCKED 0x01u // the wheel locks its own recursive mutex

#define VCLOCK_UD_SIZE 32
#define VCLOCK_TIMER_SIZE 80 // the BPF timer helpers keep timers in this room

struct vclock_timer;
struct vclock_slot;

typedef void (*vclock_timer_fn)(vclock_timer *timer, void *ud);

// Timers of one slot form a list that starts at the slot and ends with NULL
// links at either end.
struct vclock_timer {
    vclock_timer *prev;
    vclock_timer *next;
    vclock_slot *slot; // the slot it is linked in; the wheel's paused mark when
                       // paused and counted; NULL otherwise
    uint32_t period;   // ticks
    uint32_t expire;   // tick at which the timer is due
    uint32_t flags;    // VCLOCK_TIMER_*
    vclock_timer_fn fn;
    uint8_t ud[VCLOCK_UD_SIZE];
#if UINTPTR_MAX == 0xFFFFFFFFu
    uint8_t reserved[20]; // keeps the record at its fixed size on 32-bit builds
#endif
};
static_assert(sizeof(vclock_timer) == VCLOCK_TIMER_SIZE, "vclock_timer has a fixed size");

struct vclock_slot {
    vclock_timer *prev; // last timer of the slot (the first inserted)
    vclock_timer *next; // first timer of the slot (the last inserted)
    uint32_t count;
};

struct vclock {
    uint8_t flags; // VCLOCK_FLAG_*
    mutex_rec lock;
    int32_t timer_count; // timers held: scheduled or paused
    uint32_t now;
    uint32_t index[VCLOCK_LEVELS];
    vclock_slot slots[VCLOCK_LEVELS][VCLOCK_SLOTS];
    vclock_slot paused; // the paused mark: never linked, count of paused timers
    const vclock_timer *firing; // the timer whose callback runs now, or NULL
    const void *firing_thread;  // the thread that runs it (a mark of that thread)
    uint32_t fired;             // callbacks returned so far, for deletes to wait on
};

struct vclock_timer_info {
    uint32_t period;
    vclock_timer_fn fn;
    uint32_t flags;
};

int VCLOCK_Init(vclock *w, int locked);
vclock *VCLOCK_Create(int locked);
void VCLOCK_Fini(vclock *w);
void VCLOCK_Delete(vclock *w);

// Schedules the timer first_ticks + 1 steps from now (unless flags has
// VCLOCK_TIMER_PAUSED); a periodic timer then fires every period_ticks, at
// least one. The record may be uninitialised; a record this wheel still
// holds, scheduled or paused, is taken out first and counts once.
int VCLOCK_AddTimer(vclock *w, vclock_timer *t, uint32_t first_ticks, uint32_t period_ticks, uint32_t flags,
                    vclock_timer_fn fn, const void *ud);
void VCLOCK_SetTimerFunc(vclock_timer *t, vclock_timer_fn fn, const void *ud);
// The same for a timer the wheel may hold: the callback is stored under the
// wheel's lock, under which a step reads it.
int VCLOCK_SetFunc(vclock *w, vclock_timer *t, vclock_timer_fn fn);
// Unschedules a scheduled timer, or lets go of a paused one the wheel
// counts; a timer the wheel does not hold is left as it is. When its
// callback runs on another thread, waits for it to return (a callback
// rescheduling it is undone), so that the record may be freed then; from
// the callback itself it returns at once.
int VCLOCK_DelTimer(vclock *w, vclock_timer *t);
// Unschedules every timer scheduled in this wheel whose record lies within
// the size bytes at start, waiting as VCLOCK_DelTimer does for a callback
// of one of them; paused ones are left. Bytes that only look like a
// record are never followed nor changed. For memory about to be freed or
// overwritten whose timers the caller does not know.
int VCLOCK_DelTimersIn(vclock *w, const void *start, size_t size);
// Whether the timer is scheduled in this wheel, read under its lock.
int VCLOCK_IsRunning(vclock *w, const vclock_timer *t);
vclock_timer *VCLOCK_NewTimer(vclock *w, uint32_t first_ticks, uint32_t period_ticks, uint32_t flags,
                              vclock_timer_fn fn, const void *ud);
void VCLOCK_FreeTimer(vclock *w, vclock_timer *t);
int VCLOCK_Pause(vclock *w, vclock_timer *t);
// Schedules a paused timer ticks steps from now (0 counts as 1); -30 when it
// is not paused.
int VCLOCK_Resume(vclock *w, vclock_timer *t, uint32_t ticks);
int VCLOCK_GetInfo(vclock *w, const vclock_timer *t, vclock_timer_info *info);
// Stores the period and schedules the timer ticks steps from now (0 counts
// as 1); the paused flag is left as it is.
int VCLOCK_Restart(vclock *w, vclock_timer *t, uint32_t ticks, uint32_t period_ticks);
int VCLOCK_ResetToPeriod(vclock *w, vclock_timer *t);
uint32_t VCLOCK_GetLeft(vclock *w, const vclock_timer *t);
// One tick: cascades the higher levels and fires the timers due now, each
// callback with the wheel's lock released.
int VCLOCK_Step(vclock *w);
