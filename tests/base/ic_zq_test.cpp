/*
 * Exercises the message bus in base/ic_zq.h. IC_Print and IC_Output write every message to
 * standard output and also hand it to each registered listener whose level mask shares a bit with
 * the message level. Registrations live in a fixed pool of IC_SLOT_COUNT slots, and each slot
 * keeps its own copy of IC_USER_BYTES of user data, which it passes back to the listener. The
 * fixture remembers the slots it registers and unregisters them in TearDown, so the shared pool is
 * free again for the next test.
 */
#include "base/ic_zq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/zt.h"

namespace {

// Collects the listener calls in the order they happen, each as tag:message.
struct heard {
    std::vector<std::string> messages;
};

// User data of a recording listener: where to record, and a tag.
struct rec_data {
    heard *to;
    // The tag fills the struct out to exactly IC_USER_BYTES, so the copy made at registration
    // carries the tag along with the pointer.
    char tag[32 - sizeof(heard *)];
};
static_assert(sizeof(rec_data) == IC_USER_BYTES);

// Reads the bus's copy of rec_data, so changes the caller makes to its own struct after
// registration do not show here.
void record(const char *message, void *user)
{
    rec_data *d = (rec_data *)user;
    d->to->messages.push_back(std::string(d->tag) + ":" + message);
}

struct bus_fixture : ::testing::Test {
    std::vector<ic_slot *> taken;
    // Remembers the slot for TearDown only when registration succeeds; a null result goes back to
    // the test unrecorded.
    ic_slot *reg(ic_listener fn, const void *data, uint32_t mask)
    {
        ic_slot *s = IC_Reg(fn, data, mask);
        if (s)
            taken.push_back(s);
        return s;
    }
    void TearDown() override
    {
        for (ic_slot *s : taken)
            IC_UnReg(s);
    }
};

} // namespace

TEST_F(bus_fixture, OutputWithoutListeners)
{
    zt_capture_begin();
    int rc = IC_Print(IC_LEVEL_INFO, "x=%d\n", 5);
    IC_Output(IC_LEVEL_ERR, "plain");
    IC_Output(IC_LEVEL_ERR, nullptr);
    zt_captured c = zt_capture_end();
    EXPECT_EQ(rc, 0);
    // Each message is wrapped in the green colour escape and a reset, and a null message prints as
    // an empty pair.
    EXPECT_EQ(c.out, "\e[32mx=5\n\e[0m\e[32mplain\e[0m\e[32m\e[0m");
    EXPECT_EQ(c.err, "");

    // IC_Print's buffer holds 2047 characters.
    std::string longer(3000, 'y');
    zt_capture_begin();
    IC_Print(IC_LEVEL_INFO, "%s", longer.c_str());
    c = zt_capture_end();
    EXPECT_EQ(c.out, "\e[32m" + std::string(2047, 'y') + "\e[0m");
}

TEST_F(bus_fixture, ListenersByLevel)
{
    heard h;
    rec_data a = {&h, "a"}, b = {&h, "b"}, all = {&h, "all"};
    ic_slot *sa = reg(record, &a, IC_LEVEL_ERR);
    ic_slot *sb = reg(record, &b, IC_LEVEL_INFO | IC_LEVEL_DEBUG);
    ic_slot *sall = reg(record, &all, IC_LEVEL_ALL);
    ASSERT_TRUE(sa && sb && sall);
    // The user data was copied at registration.
    strcpy(a.tag, "changed");

    zt_capture_begin();
    IC_Print(IC_LEVEL_INFO, "i%d", 1);
    IC_Output(IC_LEVEL_ERR, "e");
    // 0x40 is not in the masks of a or b, so only the all-levels listener hears it.
    IC_Output(0x40, "other");
    // From here on, b hears ERR instead of INFO and DEBUG, which is why it shows up for e2 and e3.
    IC_SetLevel(sb, IC_LEVEL_ERR);
    IC_Output(IC_LEVEL_ERR, "e2");
    IC_UnReg(sa);
    IC_Output(IC_LEVEL_ERR, "e3");
    zt_captured c = zt_capture_end();

    // For each message, the listeners are called in the order they were registered: a, b, then
    // all.
    std::vector<std::string> want = {"b:i1", "all:i1", "a:e", "all:e", "all:other",
                                     "a:e2", "b:e2", "all:e2", "b:e3", "all:e3"};
    EXPECT_EQ(h.messages, want);
    // Every message is printed, listeners or not.
    EXPECT_EQ(c.out, "\e[32mi1\e[0m\e[32me\e[0m\e[32mother\e[0m\e[32me2\e[0m\e[32me3\e[0m");

    // A listener-less registration takes a slot and is skipped.
    ASSERT_NE(reg(nullptr, nullptr, IC_LEVEL_ALL), nullptr);
    zt_capture_begin();
    IC_Output(IC_LEVEL_ERR, "e4");
    zt_capture_end();
    EXPECT_EQ(h.messages.back(), "all:e4");
    // UnReg and SetLevel both accept a null slot.
    IC_UnReg(nullptr);
    IC_SetLevel(nullptr, 1);
}

TEST_F(bus_fixture, SlotsRunOutAndAreReused)
{
    rec_data d = {nullptr, "x"};
    std::vector<ic_slot *> slots;
    for (int i = 0; i < IC_SLOT_COUNT; i++) {
        // Mask 0 takes a slot but hears nothing; the loop fills the whole pool.
        ic_slot *s = reg(record, &d, 0);
        ASSERT_NE(s, nullptr) << i;
        slots.push_back(s);
    }
    EXPECT_EQ(IC_Reg(record, &d, 0), nullptr);
    IC_UnReg(slots[5]);
    // The freed slot is the next one taken, and without user data it keeps
    // the bytes it had.
    ic_slot *again = IC_Reg(record, nullptr, IC_LEVEL_WARN);
    EXPECT_EQ(again, slots[5]);
    EXPECT_EQ(memcmp(again->user_bytes, &d, sizeof(d)), 0);
    EXPECT_EQ(again->level_mask, IC_LEVEL_WARN);
    EXPECT_EQ(IC_Reg(record, &d, 0), nullptr);
    // A pointer that is not one of the bus's slots is ignored.
    ic_slot fake = {};
    IC_UnReg(&fake);
    // The fake slot freed nothing, so the pool is still full.
    EXPECT_EQ(IC_Reg(record, &d, 0), nullptr);
}

// Registrations from many threads while others post: every slot is taken
// once, and the posters only ever see complete registrations.
namespace {
// magic, calls and check together let the listener tell a fully copied registration from a partly
// written one. The padding makes the size IC_USER_BYTES.
struct sig_data {
    uint64_t magic;
    std::atomic<long> *calls;
    uint32_t id;
    uint32_t check; // id ^ 0x5a5a5a5a
    char pad[32 - 8 - sizeof(void *) - 8];
};
static_assert(sizeof(sig_data) == IC_USER_BYTES);
std::atomic<long> bad_calls{0};

// Counts the call against the registrar's own counter only when every field agrees and the message
// is the posted text. Any mismatch is counted in bad_calls instead.
void checked(const char *message, void *user)
{
    sig_data *d = (sig_data *)user;
    if (d->magic != 0x1122334455667788ull || d->check != (d->id ^ 0x5a5a5a5au) || !d->calls ||
        strcmp(message, "tick") != 0) {
        bad_calls++;
        return;
    }
    d->calls->fetch_add(1);
}
} // namespace

TEST_F(bus_fixture, ConcurrentRegistrationAndOutput)
{
    // There is one registrar more than there are slots, so exactly one of them must get null.
    const int registrars = IC_SLOT_COUNT + 1;
    std::atomic<long> calls[IC_SLOT_COUNT + 1] = {};
    std::vector<ic_slot *> got(registrars, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> go{0};

    zt_capture_begin();
    std::vector<std::thread> posters;
    for (int p = 0; p < 2; p++)
        posters.emplace_back([&] {
            while (!stop)
                IC_Output(IC_LEVEL_INFO, "tick");
        });
    std::vector<std::thread> regs;
    for (int r = 0; r < registrars; r++)
        regs.emplace_back([&, r] {
            sig_data d = {};
            d.magic = 0x1122334455667788ull;
            d.calls = &calls[r];
            d.id = (uint32_t)r;
            d.check = (uint32_t)r ^ 0x5a5a5a5au;
            // Each registrar waits until all of them have arrived, so the IC_Reg calls overlap
            // while the posters run.
            go++;
            while (go < registrars)
                std::this_thread::yield();
            got[r] = IC_Reg(checked, &d, IC_LEVEL_INFO);
        });
    for (auto &t : regs)
        t.join();
    // Once every registration is done, these 20 posts give each successful listener at least 20
    // valid calls.
    for (int i = 0; i < 20; i++)
        IC_Output(IC_LEVEL_INFO, "tick");
    stop = true;
    for (auto &t : posters)
        t.join();
    zt_capture_end();

    int nulls = 0;
    for (int r = 0; r < registrars; r++) {
        if (!got[r]) {
            nulls++;
            continue;
        }
        taken.push_back(got[r]);
        EXPECT_GE(calls[r].load(), 20) << r;
        // No two successful registrations may share a slot.
        for (int q = 0; q < r; q++)
            EXPECT_NE(got[q], got[r]) << q << " " << r;
    }
    EXPECT_EQ(nulls, 1);
    EXPECT_EQ(bad_calls.load(), 0);
}

TEST(Bus, LevelNames)
{
    // Name lookup ignores case, 'all' maps to every bit, and unknown, empty or null names give 0.
    const struct {
        const char *name;
        uint32_t level;
    } rows[] = {
        {"fatal", 1}, {"ERR", 2}, {"WARN", 4}, {"Fail", 8}, {"info", 0x10}, {"debug", 0x20},
        {"all", 0xFFFFFFFF}, {"ALL", 0xFFFFFFFF}, {"warning", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(IC_GetLevelByName(r.name), r.level) << (r.name ? r.name : "NULL");

    const char *names[6] = {};
    // 0x31 sets bits 0x01, 0x10 and 0x20, which gives three names in ascending bit order, in lower
    // case.
    ASSERT_EQ(IC_GetLevelNames(0x31, names), 3);
    EXPECT_STREQ(names[0], "fatal");
    EXPECT_STREQ(names[1], "info");
    EXPECT_STREQ(names[2], "debug");
    const char *all[6] = {};
    EXPECT_EQ(IC_GetLevelNames(0xFFFFFFFF, all), 6);
    EXPECT_STREQ(all[0], "fatal");
    EXPECT_STREQ(all[3], "fail");
    EXPECT_STREQ(all[5], "debug");
    // 0xC0 sets only bits above the six named levels, so no names are produced.
    EXPECT_EQ(IC_GetLevelNames(0xC0, all), 0);
}
