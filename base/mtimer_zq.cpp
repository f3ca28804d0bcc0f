/*
 * Runs one process-wide timer service: a CLOCK_MONOTONIC timerfd expiring every MTIMER_TICK_MS
 * wakes a dedicated thread, which steps a vclock wheel once per read. The first MTimer_AddExt
 * starts the wheel, descriptor and thread through _mtimer_init_once. Every other MTimer call only
 * checks _mtimer_running and passes the request to the matching VCLOCK function. On the way in it
 * converts milliseconds to ticks, rounding up; on the way out it converts ticks back to
 * milliseconds, saturating. The shared _mtimer record is written once by the starting thread and
 * published through its `inited` flag.
 */
#include "base/mtimer_zq.h"

#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/errcode_utl.h"
#include "base/thread_named.h"

static const char ZQ_MOD[] = "mtimer_zq";

// ---- timerfd ----

static void _timerfd_set_ms(struct timespec *ts, uint32_t ms)
{
    // Splits milliseconds into the timespec fields: 1500 gives 1 s and 500000000 ns.
    ts->tv_sec = (time_t)(ms / 1000);
    ts->tv_nsec = (long)(ms % 1000) * 1000000L;
}

int TIMERFD_CreateExt(uint32_t first_ms, uint32_t interval_ms, uint32_t flags)
{
    // Close-on-exec is always set; only the non-blocking flag is optional.
    int tfd_flags = TFD_CLOEXEC;
    if (flags & TIMERFD_FLAG_NONBLOCK)
        tfd_flags |= TFD_NONBLOCK;
    int fd = timerfd_create(CLOCK_MONOTONIC, tfd_flags);
    if (fd < 0)
        return -1;
    // A zero it_interval (interval_ms 0) makes the timer fire once, and a zero it_value (first_ms
    // 0) leaves it disarmed.
    struct itimerspec spec = {};
    _timerfd_set_ms(&spec.it_value, first_ms);
    _timerfd_set_ms(&spec.it_interval, interval_ms);
    // Flags 0 makes both times relative to now.
    timerfd_settime(fd, 0, &spec, nullptr);
    return fd;
}

int TIMERFD_Create(uint32_t ms, uint32_t flags)
{
    return TIMERFD_CreateExt(ms, ms, flags);
}

void TIMERFD_GetTime(int fd, uint32_t *value_sec, uint32_t *value_nsec, uint32_t *interval_sec,
                     uint32_t *interval_nsec)
{
    struct itimerspec spec;
    // The outputs are left untouched on failure, so callers should preset them.
    if (timerfd_gettime(fd, &spec) != 0)
        return;
    if (value_sec)
        *value_sec = (uint32_t)spec.it_value.tv_sec;
    if (value_nsec)
        *value_nsec = (uint32_t)spec.it_value.tv_nsec;
    if (interval_sec)
        *interval_sec = (uint32_t)spec.it_interval.tv_sec;
    if (interval_nsec)
        *interval_nsec = (uint32_t)spec.it_interval.tv_nsec;
}

void TIMERFD_Close(int fd)
{
    // A negative descriptor, such as the -1 of a failed create, is ignored.
    if (fd >= 0)
        close(fd);
}

// ---- the service ----

// Written once, by the thread that starts the service, before `inited` is
// set; read by everyone else only after seeing it set.
static struct {
    vclock *wheel;
    os_thread_t thread;
    int fd;
    std::atomic<uint32_t> once;
    std::atomic<uint32_t> inited;
} _mtimer;

// Rounded up to whole ticks, without wrapping for any 32-bit count.
static uint32_t _mtimer_ticks(uint32_t ms)
{
    // Ceiling division done in 64 bits: 250 ms gives (250 + 99) / 100 = 3 ticks, and UINT32_MAX +
    // 99 cannot wrap; 0 ms gives 0 ticks.
    return (uint32_t)(((uint64_t)ms + MTIMER_TICK_MS - 1) / MTIMER_TICK_MS);
}

static uint32_t _mtimer_ms(uint32_t ticks)
{
    uint64_t ms = (uint64_t)ticks * MTIMER_TICK_MS;
    // Saturates, since a large tick count times 100 exceeds 32 bits.
    return ms > UINT32_MAX ? UINT32_MAX : (uint32_t)ms;
}

// One step per expiry read; expiries missed while a step ran long are not
// made up.
static void _mtimer_main(void *)
{
    for (;;) {
        uint64_t expirations;
        // The descriptor is blocking, so read sleeps until at least one expiry; the 8-byte count
        // is ignored and a failed read just loops.
        ssize_t n = read(_mtimer.fd, &expirations, sizeof(expirations));
        if (n > 0)
            VCLOCK_Step(_mtimer.wheel);
    }
}

static void _mtimer_start(void)
{
    // Clearing every field first means any early return leaves _mtimer_running false.
    _mtimer.wheel = nullptr;
    _mtimer.thread = 0;
    _mtimer.fd = -1;
    _mtimer.wheel = VCLOCK_Create(1);
    if (!_mtimer.wheel) {
        ZQ_ERR(ZQ_ERR_FAIL, "Can't create the MTimer wheel");
        return;
    }
    _mtimer.fd = TIMERFD_Create(MTIMER_TICK_MS, 0);
    if (_mtimer.fd < 0) {
        // Each failure path undoes what was created and clears it, so no half-started service
        // looks running.
        VCLOCK_Delete(_mtimer.wheel);
        _mtimer.wheel = nullptr;
        ZQ_ERR(ZQ_ERR_FAIL, "Can't create the MTimer timerfd");
        return;
    }
    _mtimer.thread = ThreadNamed_Create(MTIMER_THREAD_NAME, nullptr, _mtimer_main, nullptr);
    if (!_mtimer.thread) {
        VCLOCK_Delete(_mtimer.wheel);
        _mtimer.wheel = nullptr;
        TIMERFD_Close(_mtimer.fd);
        _mtimer.fd = -1;
        ZQ_Warn("Can't crete MTimer thread!");
        ZQ_ERR(ZQ_ERR_FAIL, "Can't create the MTimer thread");
    }
}

// Once per process: the first caller starts the service, every other caller
// waits until that start is over, successful or not.
static void _mtimer_init_once(void)
{
    // Fast path once the start is over, whether it succeeded or failed.
    if (_mtimer.inited.load(std::memory_order_acquire))
        return;
    uint32_t expected = 0;
    // Exactly one thread wins this exchange; `once` is never reset, so a failed start is never
    // retried.
    if (_mtimer.once.compare_exchange_strong(expected, 1)) {
        _mtimer_start();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // The release store pairs with the acquire loads of `inited`, making the fields set by
        // _mtimer_start visible to every thread that sees the flag.
        _mtimer.inited.store(1, std::memory_order_release);
        return;
    }
    while (!_mtimer.inited.load(std::memory_order_acquire))
        sched_yield();
}

static bool _mtimer_running(void)
{
    // The flag is checked first so the other fields are read only after they were published; all
    // three are needed because a failed start clears them.
    return _mtimer.inited.load(std::memory_order_acquire) && _mtimer.wheel && _mtimer.fd >= 0 && _mtimer.thread;
}

int MTimer_AddExt(vclock_timer *t, uint32_t first_ms, uint32_t period_ms, uint32_t flags, vclock_timer_fn fn,
                  const void *ud)
{
    _mtimer_init_once();
    if (!_mtimer_running()) {
        ZQ_Warn("MTimer not init");
        return ZQ_ERR(ZQ_ERR_NOT_INIT, "MTimer not init");
    }
    // The added tick is applied to the first expiry only: 250 ms gives 3 + 1 = 4 ticks, and the
    // period gets ceil(ms / 100).
    return VCLOCK_AddTimer(_mtimer.wheel, t, _mtimer_ticks(first_ms) + 1, _mtimer_ticks(period_ms), flags, fn, ud);
}

int MTimer_Add(vclock_timer *t, uint32_t ms, uint32_t flags, vclock_timer_fn fn, const void *ud)
{
    return MTimer_AddExt(t, ms, ms, flags, fn, ud);
}

// The wheel of a running service, or NULL with -34 reported.
static vclock *_mtimer_wheel(void)
{
    // Unlike MTimer_AddExt, this never starts the service.
    if (!_mtimer_running()) {
        ZQ_ERR(ZQ_ERR_NOT_INIT, "MTimer not init");
        return nullptr;
    }
    return _mtimer.wheel;
}

int MTimer_Del(vclock_timer *t)
{
    vclock *w = _mtimer_wheel();
    // The failure was already reported inside _mtimer_wheel, so only the code is returned here.
    return w ? VCLOCK_DelTimer(w, t) : ZQ_ERR_NOT_INIT;
}

int MTimer_DelIn(const void *start, size_t size)
{
    // Returns 0 without any report.
    return _mtimer_running() ? VCLOCK_DelTimersIn(_mtimer.wheel, start, size) : 0;
}

// No timer is scheduled while the service is down.
int MTimer_IsRunning(const vclock_timer *t)
{
    return _mtimer_running() ? VCLOCK_IsRunning(_mtimer.wheel, t) : 0;
}

void MTimer_SetFunc(vclock_timer *t, vclock_timer_fn fn)
{
    // The plain store covers both a stopped service and a negative result from VCLOCK_SetFunc.
    if (!_mtimer_running() || VCLOCK_SetFunc(_mtimer.wheel, t, fn) < 0)
        t->fn = fn;
}

int MTimer_Pause(vclock_timer *t)
{
    vclock *w = _mtimer_wheel();
    return w ? VCLOCK_Pause(w, t) : ZQ_ERR_NOT_INIT;
}

int MTimer_Resume(vclock_timer *t)
{
    vclock *w = _mtimer_wheel();
    return w ? VCLOCK_Resume(w, t, 1) : ZQ_ERR_NOT_INIT;
}

int MTimer_GetInfo(const vclock_timer *t, vclock_timer_info *info)
{
    vclock *w = _mtimer_wheel();
    if (!w)
        return ZQ_ERR_NOT_INIT;
    int rc = VCLOCK_GetInfo(w, t, info);
    // Only the period is converted from ticks, so 3 ticks reads as 300 ms.
    if (rc == 0)
        info->period = _mtimer_ms(info->period);
    return rc;
}

int MTimer_Restart(vclock_timer *t, uint32_t ms)
{
    vclock *w = _mtimer_wheel();
    return w ? VCLOCK_Restart(w, t, 1, _mtimer_ticks(ms)) : ZQ_ERR_NOT_INIT;
}

uint32_t MTimer_GetLeft(const vclock_timer *t)
{
    vclock *w = _mtimer_wheel();
    // Converts ticks to milliseconds with saturation; returns 0 when the service is down.
    return w ? _mtimer_ms(VCLOCK_GetLeft(w, t)) : 0;
}
