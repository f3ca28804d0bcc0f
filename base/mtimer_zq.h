// The process-wide timer service: one locked timing wheel stepped every
// 100 ms by the thread "MTimer", started on the first MTimer_AddExt; and the
// timerfd wrappers it runs on.
#pragma once

#include <cstdint>

#include "base/vclock_utl.h"

#define MTIMER_TICK_MS 100
#define MTIMER_THREAD_NAME "MTimer"

#define TIMERFD_FLAG_NONBLOCK 0x01u

// A CLOCK_MONOTONIC timerfd (close-on-exec, non-blocking with
// TIMERFD_FLAG_NONBLOCK) armed to expire first after first_ms and then
// every interval_ms; the descriptor or -1.
int TIMERFD_Create(uint32_t ms, uint32_t flags);
int TIMERFD_CreateExt(uint32_t first_ms, uint32_t interval_ms, uint32_t flags);
// The time to the next expiry and the interval; nothing is stored when the
// setting cannot be read.
void TIMERFD_GetTime(int fd, uint32_t *value_sec, uint32_t *value_nsec, uint32_t *interval_sec,
                     uint32_t *interval_nsec);
void TIMERFD_Close(int fd);

// Adds the timer to the service, starting the service on first use: it
// fires first_ms (rounded up to ticks) plus one to two ticks from now, and a
// periodic one (VCLOCK_TIMER_PERIODIC) every period_ms rounded up to ticks,
// at least one. The callback runs on the "MTimer" thread with the wheel
// unlocked. -34 with a warning when the service could not be started; a
// failed start is not tried again.
int MTimer_AddExt(vclock_timer *t, uint32_t first_ms, uint32_t period_ms, uint32_t flags, vclock_timer_fn fn,
                  const void *ud);
int MTimer_Add(vclock_timer *t, uint32_t ms, uint32_t flags, vclock_timer_fn fn, const void *ud);
// The operations below act on the service's wheel: -34 (reported) when the
// service is not running.
// Waits for the timer's callback when it runs on another thread.
int MTimer_Del(vclock_timer *t);
// Deletes every timer of the service whose record lies within the size
// bytes at start (VCLOCK_DelTimersIn); 0 and nothing done while the service
// is not running, when no timer can be scheduled.
int MTimer_DelIn(const void *start, size_t size);
int MTimer_IsRunning(const vclock_timer *t);
// Stores the timer's callback, under the wheel's lock while the service
// runs (its thread may be reading it); a plain store before.
void MTimer_SetFunc(vclock_timer *t, vclock_timer_fn fn);
int MTimer_Pause(vclock_timer *t);
// Fires a paused timer at the next tick.
int MTimer_Resume(vclock_timer *t);
// The period in milliseconds.
int MTimer_GetInfo(const vclock_timer *t, vclock_timer_info *info);
// Fires at the next tick, then every ms (rounded up to ticks) if periodic.
int MTimer_Restart(vclock_timer *t, uint32_t ms);
// Milliseconds to the timer's expiry; 0 when the service is not running.
uint32_t MTimer_GetLeft(const vclock_timer *t);
