#include "base/vclock_utl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/errcode_utl.h"

namespace {

// What a callback sees: the timer's id and the wheel's tick when it fired.
struct fire {
    int id;
    uint32_t now;
    bool operator==(const fire &o) const { return id == o.id && now == o.now; }
};

// User data copied into each timer (the wheel copies all 32 bytes): where to
// log and what to do.
struct alignas(VCLOCK_UD_SIZE) rec_ud {
    vclock *w;
    std::vector<fire> *log;
    int id;
    int action; // 0 log only, 1 delete self, 2 restart self with 5 ticks
};
static_assert(sizeof(rec_ud) == VCLOCK_UD_SIZE);

void on_fire(vclock_timer *t, void *ud)
{
    rec_ud r;
    memcpy(&r, ud, sizeof(r));
    EXPECT_EQ(ud, static_cast<void *>(t->ud));
    EXPECT_EQ(t->slot == nullptr, (t->flags & VCLOCK_TIMER_PERIODIC) == 0) << "periodic timers are rescheduled before the callback";
    r.log->push_back({r.id, r.w->now});
    if (r.action == 1) {
        EXPECT_EQ(VCLOCK_DelTimer(r.w, t), 0);
    } else if (r.action == 2) {
        EXPECT_EQ(VCLOCK_Restart(r.w, t, 5, t->period), 0);
    }
}

rec_ud ud_for(vclock *w, std::vector<fire> *log, int id, int action = 0)
{
    rec_ud r = {};
    r.w = w;
    r.log = log;
    r.id = id;
    r.action = action;
    return r;
}

// The level a scheduled timer is linked on; -1 when it is in no slot.
int level_of(const vclock *w, const vclock_timer *t)
{
    for (int l = 0; l < VCLOCK_LEVELS; l++)
        if (t->slot >= &w->slots[l][0] && t->slot < &w->slots[l][0] + VCLOCK_SLOTS)
            return l;
    return -1;
}

// Timers linked in all slots, each list walked both ways against its count.
int linked_timers(const vclock *w)
{
    int total = 0;
    for (int l = 0; l < VCLOCK_LEVELS; l++)
        for (int i = 0; i < VCLOCK_SLOTS; i++) {
            const vclock_slot *s = &w->slots[l][i];
            uint32_t fwd = 0, back = 0;
            const vclock_timer *last = nullptr;
            for (const vclock_timer *t = s->next; t; t = t->next, fwd++) {
                EXPECT_EQ(t->slot, s);
                EXPECT_EQ(t->prev, last);
                last = t;
            }
            EXPECT_EQ(s->prev, last);
            for (const vclock_timer *t = s->prev; t; t = t->prev)
                back++;
            EXPECT_EQ(fwd, s->count);
            EXPECT_EQ(back, s->count);
            total += (int)s->count;
        }
    return total;
}

void steps(vclock *w, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(VCLOCK_Step(w), 0);
}

std::vector<uint32_t> ticks_of(const std::vector<fire> &log)
{
    std::vector<uint32_t> v;
    for (const fire &f : log)
        v.push_back(f.now);
    return v;
}

} // namespace

TEST(Vclock, CreateAndDelete)
{
    for (int locked = 0; locked <= 1; locked++) {
        vclock *w = VCLOCK_Create(locked);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->flags & VCLOCK_FLAG_LOCKED, locked ? VCLOCK_FLAG_LOCKED : 0u);
        EXPECT_EQ(MUTEX_IsInited(&w->lock), locked);
        EXPECT_EQ(w->now, 0u);
        EXPECT_EQ(w->timer_count, 0);
        EXPECT_EQ(linked_timers(w), 0);
        VCLOCK_Delete(w);
    }
}

// When timers fire, by the ticks they were added with: one-shot timers once,
// at first_ticks + 1 steps; periodic ones every period after that. The table
// crosses every level boundary the cascade has to get right.
TEST(Vclock, FiringTicks)
{
    struct row {
        uint32_t first, period, flags, run;
        std::vector<uint32_t> want;
    };
    const row rows[] = {
        {0, 0, 0, 5, {1}},
        {2, 0, 0, 10, {3}},
        {62, 0, 0, 70, {63}},
        {63, 0, 0, 70, {64}},
        {64, 0, 0, 70, {65}},
        {127, 0, 0, 200, {128}},
        {4094, 0, 0, 4200, {4095}},
        {4095, 0, 0, 4200, {4096}},
        {4999, 0, 0, 5100, {5000}},
        {0, 1, VCLOCK_TIMER_PERIODIC, 4, {1, 2, 3, 4}},
        {2, 3, VCLOCK_TIMER_PERIODIC, 12, {3, 6, 9, 12}},
        {60, 70, VCLOCK_TIMER_PERIODIC, 250, {61, 131, 201}},
        // A period of 0 would refire in the slot being fired: one tick.
        {1, 0, VCLOCK_TIMER_PERIODIC, 5, {2, 3, 4, 5}},
    };
    for (const row &r : rows) {
        for (uint32_t start : {0u, 37u, 4090u}) { // the wheel's position matters to the slot arithmetic
            SCOPED_TRACE(testing::Message() << "first " << r.first << " period " << r.period << " start " << start);
            vclock w;
            ASSERT_EQ(VCLOCK_Init(&w, 0), 0);
            steps(&w, start);
            std::vector<fire> log;
            rec_ud ud = ud_for(&w, &log, 1);
            vclock_timer t;
            memset(&t, 0xA5, sizeof(t)); // the record need not be initialised
            ASSERT_EQ(VCLOCK_AddTimer(&w, &t, r.first, r.period, r.flags, on_fire, &ud), 0);
            EXPECT_EQ(w.timer_count, 1);
            steps(&w, r.run);
            std::vector<uint32_t> want;
            for (uint32_t x : r.want)
                want.push_back(x + start);
            EXPECT_EQ(ticks_of(log), want);
            EXPECT_EQ(w.timer_count, r.flags & VCLOCK_TIMER_PERIODIC ? 1 : 0);
            EXPECT_EQ(VCLOCK_IsRunning(&w, &t), r.flags & VCLOCK_TIMER_PERIODIC ? 1 : 0);
            EXPECT_EQ(VCLOCK_DelTimer(&w, &t), 0);
            EXPECT_EQ(w.timer_count, 0);
            EXPECT_EQ(linked_timers(&w), 0);
            VCLOCK_Fini(&w);
        }
    }
}

// 5000 ticks to go sits on level 2 and reaches level 0 through two cascades.
TEST(Vclock, CascadeThroughLevels)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 1), 0);
    std::vector<fire> log;
    rec_ud ud = ud_for(&w, &log, 7);
    vclock_timer t = {};
    ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 4999, 0, 0, on_fire, &ud), 0);
    EXPECT_EQ(level_of(&w, &t), 2);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 5000u);
    steps(&w, 4095);
    EXPECT_EQ(level_of(&w, &t), 2);
    steps(&w, 1); // now 4096: level 2 moved
    EXPECT_EQ(level_of(&w, &t), 1);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 904u);
    steps(&w, 896); // now 4992
    EXPECT_EQ(level_of(&w, &t), 0);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 8u);
    steps(&w, 7);
    EXPECT_TRUE(log.empty());
    steps(&w, 1);
    EXPECT_EQ(log, (std::vector<fire>{{7, 5000}}));
    EXPECT_EQ(level_of(&w, &t), -1);

    // The largest distances sit on the top level.
    vclock_timer far = {};
    ASSERT_EQ(VCLOCK_AddTimer(&w, &far, 0xFFFFFFFEu, 0, 0, on_fire, &ud), 0);
    EXPECT_EQ(level_of(&w, &far), 5);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &far), 0xFFFFFFFFu);
    EXPECT_EQ(VCLOCK_DelTimer(&w, &far), 0);
    VCLOCK_Fini(&w);
}

// Many timers at once, added while the wheel runs: each fires exactly once,
// at its own tick, and the slot lists stay intact throughout.
TEST(Vclock, ManyTimersFireOnTime)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 0), 0);
    std::vector<fire> log;
    const int n = 300;
    std::vector<vclock_timer> timers(n);
    std::vector<uint32_t> due(n);
    for (int i = 0; i < n; i++) {
        if (i % 50 == 0) {
            steps(&w, 13);
        }
        uint32_t first = (uint32_t)(i * 37 % 9000);
        rec_ud ud = ud_for(&w, &log, i);
        ASSERT_EQ(VCLOCK_AddTimer(&w, &timers[i], first, 0, 0, on_fire, &ud), 0);
        due[i] = w.now + first + 1;
    }
    EXPECT_EQ(linked_timers(&w), w.timer_count);
    EXPECT_GT(w.timer_count, n - 10); // the earliest fired already
    for (int k = 0; k < 9100; k++) {
        steps(&w, 1);
        if (k % 1000 == 0) {
            EXPECT_EQ(linked_timers(&w), w.timer_count);
        }
    }
    ASSERT_EQ(log.size(), (size_t)n);
    std::vector<int> seen(n);
    for (const fire &f : log) {
        EXPECT_EQ(f.now, due[f.id]) << "timer " << f.id;
        seen[f.id]++;
    }
    for (int i = 0; i < n; i++)
        EXPECT_EQ(seen[i], 1) << "timer " << i;
    EXPECT_EQ(w.timer_count, 0);
    VCLOCK_Fini(&w);
}

TEST(Vclock, SameSlotFiresNewestFirst)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 0), 0);
    std::vector<fire> log;
    vclock_timer t[3] = {};
    for (int i = 0; i < 3; i++) {
        rec_ud ud = ud_for(&w, &log, i);
        ASSERT_EQ(VCLOCK_AddTimer(&w, &t[i], 3, 0, 0, on_fire, &ud), 0);
    }
    EXPECT_EQ(t[0].slot, t[2].slot);
    EXPECT_EQ(t[0].slot->count, 3u);
    steps(&w, 4);
    EXPECT_EQ(log, (std::vector<fire>{{2, 4}, {1, 4}, {0, 4}}));
    VCLOCK_Fini(&w);
}

// Callbacks run with the lock released and may act on the wheel, on their
// own timer too.
TEST(Vclock, CallbacksChangeTheirOwnTimer)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 1), 0);
    std::vector<fire> log;
    vclock_timer self_del = {}, restart = {};
    rec_ud a = ud_for(&w, &log, 1, 1);
    rec_ud b = ud_for(&w, &log, 2, 2);
    ASSERT_EQ(VCLOCK_AddTimer(&w, &self_del, 0, 1, VCLOCK_TIMER_PERIODIC, on_fire, &a), 0);
    ASSERT_EQ(VCLOCK_AddTimer(&w, &restart, 1, 1, VCLOCK_TIMER_PERIODIC, on_fire, &b), 0);
    EXPECT_EQ(w.timer_count, 2);
    steps(&w, 12);
    // The self-deleting one fired once; the restarting one every 5 ticks.
    EXPECT_EQ(log, (std::vector<fire>{{1, 1}, {2, 2}, {2, 7}, {2, 12}}));
    EXPECT_FALSE(VCLOCK_IsRunning(&w, &self_del));
    EXPECT_TRUE(VCLOCK_IsRunning(&w, &restart));
    EXPECT_EQ(w.timer_count, 1);
    EXPECT_EQ(MUTEX_GetDepth(&w.lock), 0u);
    EXPECT_EQ(VCLOCK_DelTimer(&w, &restart), 0);
    VCLOCK_Fini(&w);
}

TEST(Vclock, PauseAndResume)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 1), 0);
    std::vector<fire> log;
    rec_ud ud = ud_for(&w, &log, 1);
    vclock_timer t = {};

    ErrCode_Clear();
    ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 2, 4, VCLOCK_TIMER_PERIODIC, on_fire, &ud), 0);
    EXPECT_EQ(VCLOCK_Resume(&w, &t, 1), -30); // running, not paused
    EXPECT_EQ(ErrCode_GetCode(), -30);
    EXPECT_TRUE(VCLOCK_IsRunning(&w, &t));

    steps(&w, 1);
    ASSERT_EQ(VCLOCK_Pause(&w, &t), 0);
    EXPECT_FALSE(VCLOCK_IsRunning(&w, &t));
    EXPECT_EQ(w.timer_count, 1); // pausing keeps the count
    steps(&w, 10);
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(VCLOCK_Resume(&w, &t, 2), 0);
    EXPECT_EQ(t.flags & VCLOCK_TIMER_PAUSED, 0u);
    steps(&w, 7); // fires at 13, then every period (4)
    EXPECT_EQ(ticks_of(log), (std::vector<uint32_t>{13, 17}));

    // Resuming with 0 ticks fires at the next step, not a turn later.
    ASSERT_EQ(VCLOCK_Pause(&w, &t), 0);
    ASSERT_EQ(VCLOCK_Resume(&w, &t, 0), 0);
    log.clear();
    steps(&w, 1);
    EXPECT_EQ(ticks_of(log), (std::vector<uint32_t>{w.now}));
    EXPECT_EQ(VCLOCK_DelTimer(&w, &t), 0);

    // Added paused: counted but not scheduled until resumed.
    vclock_timer p = {};
    ASSERT_EQ(VCLOCK_AddTimer(&w, &p, 0, 0, VCLOCK_TIMER_PAUSED, on_fire, &ud), 0);
    EXPECT_FALSE(VCLOCK_IsRunning(&w, &p));
    EXPECT_EQ(w.timer_count, 1);
    log.clear();
    steps(&w, 3);
    EXPECT_TRUE(log.empty());
    ASSERT_EQ(VCLOCK_Resume(&w, &p, 3), 0);
    uint32_t resumed = w.now;
    steps(&w, 3);
    EXPECT_EQ(ticks_of(log), (std::vector<uint32_t>{resumed + 3}));
    EXPECT_EQ(w.timer_count, 0);
    VCLOCK_Fini(&w);
}

// The count is the number of timers the wheel holds, scheduled or paused,
// whatever the order of the operations: each sequence runs on one one-shot
// timer and gives the count after every step.
TEST(Vclock, CountStaysExact)
{
    enum op { ADD, ADD_PAUSED, DEL, PAUSE, RESUME, RESTART, FIRE };
    const struct {
        const char *what;
        std::vector<std::pair<op, int>> steps;
    } cases[] = {
        {"restart after firing, delete", {{ADD, 1}, {FIRE, 0}, {RESTART, 1}, {DEL, 0}, {DEL, 0}}},
        {"restart after firing, fire again", {{ADD, 1}, {FIRE, 0}, {RESTART, 1}, {RESTART, 1}, {FIRE, 0}}},
        {"delete while paused", {{ADD, 1}, {PAUSE, 1}, {PAUSE, 1}, {DEL, 0}, {DEL, 0}, {RESUME, 0}}},
        {"added paused, deleted", {{ADD_PAUSED, 1}, {DEL, 0}, {RESTART, 1}, {DEL, 0}}},
        {"added again while paused", {{ADD_PAUSED, 1}, {ADD_PAUSED, 1}, {ADD, 1}, {FIRE, 0}}},
        {"added again while scheduled", {{ADD, 1}, {ADD, 1}, {ADD_PAUSED, 1}, {RESUME, 1}, {FIRE, 0}}},
        {"restart while paused", {{ADD, 1}, {PAUSE, 1}, {RESTART, 1}, {PAUSE, 1}, {RESUME, 1}, {DEL, 0}}},
        {"paused after firing", {{ADD, 1}, {FIRE, 0}, {PAUSE, 0}, {RESUME, 1}, {FIRE, 0}}},
        {"deleted then restarted", {{ADD, 1}, {DEL, 0}, {RESTART, 1}, {PAUSE, 1}, {DEL, 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vclock w;
        ASSERT_EQ(VCLOCK_Init(&w, 1), 0);
        std::vector<fire> log;
        rec_ud ud = ud_for(&w, &log, 1);
        vclock_timer t = {};
        int i = 0;
        for (const auto &st : c.steps) {
            SCOPED_TRACE(i++);
            switch (st.first) {
            case ADD:
                ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 3, 0, 0, on_fire, &ud), 0);
                break;
            case ADD_PAUSED:
                ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 3, 0, VCLOCK_TIMER_PAUSED, on_fire, &ud), 0);
                break;
            case DEL:
                ASSERT_EQ(VCLOCK_DelTimer(&w, &t), 0);
                break;
            case PAUSE:
                ASSERT_EQ(VCLOCK_Pause(&w, &t), 0);
                break;
            case RESUME:
                VCLOCK_Resume(&w, &t, 2);
                break;
            case RESTART:
                ASSERT_EQ(VCLOCK_Restart(&w, &t, 2, 0), 0);
                break;
            case FIRE: {
                size_t fired = log.size();
                for (int k = 0; k < 10 && log.size() == fired; k++)
                    VCLOCK_Step(&w);
                EXPECT_EQ(log.size(), fired + 1) << "fired once";
                break;
            }
            }
            EXPECT_EQ(w.timer_count, st.second);
            EXPECT_EQ(linked_timers(&w) + (int)w.paused.count, w.timer_count);
        }
        // nothing left scheduled fires later
        size_t fired = log.size();
        steps(&w, 70);
        if (!c.steps.empty() && c.steps.back().second == 0) {
            EXPECT_EQ(log.size(), fired);
        }
        VCLOCK_Fini(&w);
    }
}

// Only a scheduled timer must stay alive: an owner may free a paused one,
// however it came to be paused, and the wheel never reaches it again. Every
// operation on other timers afterwards reads only those timers (a read of a
// freed one is a use-after-free under the sanitizers), and the count goes on
// counting the freed timers, which were never deleted.
TEST(Vclock, PausedTimersMayBeFreed)
{
    const struct {
        const char *what;
        uint32_t flags;
        int pauses;
    } ways[] = {{"added paused", VCLOCK_TIMER_PAUSED, 0}, {"paused", 0, 1}, {"paused twice", 0, 2}};
    for (const auto &way : ways) {
        SCOPED_TRACE(way.what);
        vclock w;
        ASSERT_EQ(VCLOCK_Init(&w, 1), 0);
        std::vector<fire> log;
        rec_ud ud = ud_for(&w, &log, 1);
        const int freed = 3;
        for (int i = 0; i < freed; i++) {
            vclock_timer *p = new vclock_timer();
            ASSERT_EQ(VCLOCK_AddTimer(&w, p, 5, 0, way.flags, on_fire, &ud), 0);
            for (int k = 0; k < way.pauses; k++)
                ASSERT_EQ(VCLOCK_Pause(&w, p), 0);
            delete p;
        }
        EXPECT_EQ(w.timer_count, freed);

        vclock_timer t = {}, q = {};
        ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 1, 0, 0, on_fire, &ud), 0);
        ASSERT_EQ(VCLOCK_AddTimer(&w, &q, 1, 0, VCLOCK_TIMER_PAUSED, on_fire, &ud), 0);
        EXPECT_EQ(w.timer_count, freed + 2);
        ASSERT_EQ(VCLOCK_Pause(&w, &t), 0);
        ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 1, 0, 0, on_fire, &ud), 0); // a paused timer added again counts once
        ASSERT_EQ(VCLOCK_Resume(&w, &q, 1), 0);
        EXPECT_EQ(w.timer_count, freed + 2);
        steps(&w, 5);
        EXPECT_EQ(log.size(), 2u);
        EXPECT_EQ(w.timer_count, freed);
        ASSERT_EQ(VCLOCK_Restart(&w, &t, 1, 0), 0);
        ASSERT_EQ(VCLOCK_Pause(&w, &t), 0);
        ASSERT_EQ(VCLOCK_DelTimer(&w, &t), 0);
        EXPECT_EQ(w.timer_count, freed);
        EXPECT_EQ(linked_timers(&w), 0);
        EXPECT_EQ(w.paused.count, (uint32_t)freed);
        VCLOCK_Fini(&w);
    }
}

TEST(Vclock, RestartResetInfoAndLeft)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 0), 0);
    std::vector<fire> log;
    rec_ud ud = ud_for(&w, &log, 1);
    vclock_timer t = {};
    ASSERT_EQ(VCLOCK_AddTimer(&w, &t, 9, 6, VCLOCK_TIMER_PERIODIC, on_fire, &ud), 0);
    vclock_timer_info info = {};
    ASSERT_EQ(VCLOCK_GetInfo(&w, &t, &info), 0);
    EXPECT_EQ(info.period, 6u);
    EXPECT_EQ(info.fn, on_fire);
    EXPECT_EQ(info.flags, VCLOCK_TIMER_PERIODIC);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 10u);
    steps(&w, 4);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 6u);

    // Already a period away: nothing moves.
    uint32_t expire = t.expire;
    ASSERT_EQ(VCLOCK_ResetToPeriod(&w, &t), 0);
    EXPECT_EQ(t.expire, expire);
    steps(&w, 1);
    ASSERT_EQ(VCLOCK_ResetToPeriod(&w, &t), 0);
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 6u);
    EXPECT_EQ(t.expire, expire + 1);

    ASSERT_EQ(VCLOCK_Restart(&w, &t, 2, 3), 0); // now 5: fires at 7, then every 3
    EXPECT_EQ(VCLOCK_GetLeft(&w, &t), 2u);
    steps(&w, 8);
    EXPECT_EQ(ticks_of(log), (std::vector<uint32_t>{7, 10, 13}));
    ASSERT_EQ(VCLOCK_GetInfo(&w, &t, &info), 0);
    EXPECT_EQ(info.period, 3u);

    // A new callback and user data, without touching the schedule.
    rec_ud other = ud_for(&w, &log, 2);
    VCLOCK_SetTimerFunc(&t, on_fire, &other);
    log.clear();
    steps(&w, 3);
    EXPECT_EQ(log, (std::vector<fire>{{2, 16}}));
    EXPECT_EQ(VCLOCK_DelTimer(&w, &t), 0);
    VCLOCK_Fini(&w);
}

// Adding a timer that is still scheduled moves it: the old slot's list stays
// intact and the timer fires once, at its new time.
TEST(Vclock, AddingAScheduledTimerAgain)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 0), 0);
    std::vector<fire> log;
    vclock_timer t[3] = {};
    for (int i = 0; i < 3; i++) {
        rec_ud ud = ud_for(&w, &log, i);
        ASSERT_EQ(VCLOCK_AddTimer(&w, &t[i], 4, 0, 0, on_fire, &ud), 0);
    }
    rec_ud ud = ud_for(&w, &log, 1);
    ASSERT_EQ(VCLOCK_AddTimer(&w, &t[1], 100, 0, 0, on_fire, &ud), 0); // the middle one of a slot
    EXPECT_EQ(w.timer_count, 3);
    EXPECT_EQ(linked_timers(&w), 3);
    EXPECT_EQ(t[0].slot->count, 2u);
    steps(&w, 120);
    EXPECT_EQ(log, (std::vector<fire>{{2, 5}, {0, 5}, {1, 101}}));
    EXPECT_EQ(w.timer_count, 0);
    VCLOCK_Fini(&w);
}

TEST(Vclock, DeleteAndAllocatedTimers)
{
    vclock *w = VCLOCK_Create(1);
    ASSERT_NE(w, nullptr);
    ErrCode_Clear();
    EXPECT_EQ(VCLOCK_DelTimer(w, nullptr), -2);
    EXPECT_EQ(ErrCode_GetCode(), -2);
    EXPECT_STREQ(ErrCode_GetFileName(), "vclock_utl");

    // Deleting an unscheduled timer changes nothing.
    vclock_timer idle = {};
    idle.expire = 77;
    EXPECT_EQ(VCLOCK_DelTimer(w, &idle), 0);
    EXPECT_EQ(idle.expire, 77u);
    EXPECT_EQ(w->timer_count, 0);

    std::vector<fire> log;
    rec_ud ud = ud_for(w, &log, 5);
    vclock_timer *t = VCLOCK_NewTimer(w, 1, 2, VCLOCK_TIMER_PERIODIC, on_fire, &ud);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(w->timer_count, 1);
    steps(w, 6);
    EXPECT_EQ(ticks_of(log), (std::vector<uint32_t>{2, 4, 6}));
    VCLOCK_FreeTimer(w, t);
    EXPECT_EQ(w->timer_count, 0);
    EXPECT_EQ(linked_timers(w), 0);
#ifdef ZAV_TEST_HOOKS
    MEM_TestFailAfter(0);
    EXPECT_EQ(VCLOCK_NewTimer(w, 1, 0, 0, on_fire, &ud), nullptr);
    EXPECT_EQ(ErrCode_GetCode(), -10);
    MEM_TestFailAfter(0);
    EXPECT_EQ(VCLOCK_Create(1), nullptr);
    MEM_TestFailAfter(-1);
    EXPECT_EQ(w->timer_count, 0);
#endif
    VCLOCK_Delete(w);
}

// A locked wheel stepped on one thread while others add and delete timers
// and ask whether earlier ones, which may be firing, still run: the lists and
// the count stay consistent, nothing fires twice, and every read of a timer's
// state is under the wheel's lock (clean under ThreadSanitizer).
TEST(Vclock, LockedWheelAcrossThreads)
{
    vclock w;
    ASSERT_EQ(VCLOCK_Init(&w, 1), 0);
    std::atomic<int> fired{0};
    std::atomic<bool> stop{false};
    auto count_fn = [](vclock_timer *, void *ud) {
        std::atomic<int> *c;
        memcpy(&c, ud, sizeof(c));
        c->fetch_add(1);
    };
    std::thread stepper([&] {
        while (!stop.load())
            EXPECT_EQ(VCLOCK_Step(&w), 0);
    });
    const int workers = 3, per = 200;
    std::vector<std::vector<vclock_timer>> timers(workers, std::vector<vclock_timer>(per));
    std::vector<std::thread> ts;
    for (int k = 0; k < workers; k++)
        ts.emplace_back([&, k] {
            uint8_t c[VCLOCK_UD_SIZE] = {};
            std::atomic<int> *counter = &fired;
            memcpy(c, &counter, sizeof(counter));
            for (int i = 0; i < per; i++) {
                vclock_timer *t = &timers[k][i];
                EXPECT_EQ(VCLOCK_AddTimer(&w, t, (uint32_t)(i % 90), 0, 0, count_fn, c), 0);
                for (int j = i < 16 ? 0 : i - 16; j <= i; j++)
                    EXPECT_LE(VCLOCK_IsRunning(&w, &timers[k][j]), 1);
                if (i % 3 == 0) {
                    EXPECT_EQ(VCLOCK_DelTimer(&w, t), 0);
                }
            }
        });
    for (std::thread &t : ts)
        t.join();
    // Every remaining timer is due within 91 ticks.
    while (true) {
        ASSERT_EQ(MUTEX_Lock(&w.lock, "test", __LINE__), 0);
        int left = w.timer_count;
        MUTEX_UnLock(&w.lock);
        if (left == 0)
            break;
        std::this_thread::yield();
    }
    stop.store(true);
    stepper.join();
    EXPECT_EQ(linked_timers(&w), 0);
    int deleted_or_fired = 0;
    for (auto &v : timers)
        for (vclock_timer &t : v)
            deleted_or_fired += VCLOCK_IsRunning(&w, &t) ? 0 : 1;
    EXPECT_EQ(deleted_or_fired, workers * per);
    // A delete may come too late for a timer due at once, so the fired count
    // lies between the timers never deleted and all of them.
    EXPECT_GE(fired.load(), workers * per - workers * ((per + 2) / 3));
    EXPECT_LE(fired.load(), workers * per);
    EXPECT_EQ(MUTEX_GetDepth(&w.lock), 0u);
    VCLOCK_Fini(&w);
}
