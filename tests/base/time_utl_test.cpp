/*
 * Tests the time utilities: the monotonic clocks, text from a broken-down time or from seconds,
 * the conversions between seconds and struct tm, the web-date writer and reader, and the parser of
 * the "Sun, 06 Nov 1994 08:49:37" form. tz_scope pins TZ for the local-time checks so that their
 * expected text does not depend on the machine. raw_ns gives a reference clock, and kRfcExample is
 * the shared reference second that most cases convert to or from.
 */
#include "base/time_utl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errcode_utl.h"
#include "base/sys_utl.h"

namespace {

// Sets TZ for one test and puts the old value back.
struct tz_scope {
    std::string old;
    // Tells an unset TZ apart from an empty one, so the destructor can unset TZ rather than leave
    // it set to an empty string.
    bool had;
    explicit tz_scope(const char *tz)
    {
        const char *o = getenv("TZ");
        had = o != nullptr;
        old = o ? o : "";
        setenv("TZ", tz, 1);
        // Without tzset the C library may keep using the zone it loaded earlier, and the
        // local-time checks would see the old offset.
        tzset();
    }
    ~tz_scope()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        // Reloads the restored zone so that later tests do not run under this test's TZ.
        tzset();
    }
};

uint64_t raw_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // The cast makes the multiplication unsigned 64-bit; for example, 5 s and 300 ns give
    // 5000000300.
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

const int64_t kRfcExample = 784111777; // Sun, 06 Nov 1994 08:49:37 UTC

} // namespace

// Each clock lies between two readings of the raw clock taken around it, in
// its own unit, so a count cut to 32 bits anywhere shows.
TEST(TimeClocks, AllUnitsFollowTheRawClock)
{
    const struct {
        const char *name;
        uint64_t (*fn)(void);
        uint64_t div;
    } clocks[] = {
        {"ns", TM_NowInNs, 1}, {"us", TM_NowInUs, 1000}, {"ms", TM_NowInMs, 1000000}, {"s", TM_NowInSec, 1000000000},
    };
    for (const auto &c : clocks) {
        // The before and after readings bracket the call; dividing them by div turns raw
        // nanoseconds into the clock's unit, so 2500000000 ns gives 2 for "s". The check holds
        // only if each clock counts from the same origin as CLOCK_MONOTONIC_RAW.
        uint64_t before = raw_ns();
        uint64_t v = c.fn();
        uint64_t after = raw_ns();
        EXPECT_GE(v, before / c.div) << c.name;
        EXPECT_LE(v, after / c.div) << c.name;
    }
    uint64_t a = TM_NowInNs(), b = TM_NowInNs();
    EXPECT_LE(a, b);
    // TM_UtcNow is bracketed by two time() readings, in whole seconds.
    int64_t t0 = (int64_t)time(nullptr);
    int64_t u = TM_UtcNow();
    EXPECT_GE(u, t0);
    EXPECT_LE(u, (int64_t)time(nullptr));
}

TEST(TimeText, FromBrokenDownTime)
{
    struct tm tm;
    ASSERT_NE(OS_GmTime(kRfcExample, &tm), nullptr);
    char buf[TM_TEXT_SIZE];
    EXPECT_STREQ(TM_Tm2String(&tm, buf), "Sun, 06 Nov 1994 08:49:37");
    // The formatted text is 25 characters long.
    EXPECT_EQ(strlen(buf), 25u);
    EXPECT_STREQ(TM_Tm2IsoString(&tm, buf), "1994-11-06 08:49:37");

    // Fields out of range give no names from outside the tables, and the
    // largest values still fit the documented size.
    struct tm odd;
    memset(&odd, 0, sizeof odd);
    // A weekday of 9 and a month of -1 fall outside the name tables. tm_year counts from 1900, so
    // 3 prints as 1903, and the ISO month prints tm_mon + 1, which is 0.
    odd.tm_wday = 9;
    odd.tm_mon = -1;
    odd.tm_mday = 5;
    odd.tm_year = 3;
    EXPECT_STREQ(TM_Tm2String(&odd, buf), "???, 05 ??? 1903 00:00:00");
    EXPECT_STREQ(TM_Tm2IsoString(&odd, buf), "1903-00-05 00:00:00");
    // With the year at INT_MIN, the printed year is -2147483648 + 1900 = -2147481748, which is the
    // prefix checked below.
    odd.tm_year = odd.tm_mday = odd.tm_hour = odd.tm_min = odd.tm_sec = -2147483647 - 1;
    odd.tm_mon = 2147483647;
    EXPECT_LT(strlen(TM_Tm2String(&odd, buf)), sizeof buf);
    EXPECT_LT(strlen(TM_Tm2IsoString(&odd, buf)), sizeof buf);
    EXPECT_EQ(std::string(buf).substr(0, 12), "-2147481748-");
}

TEST(TimeText, FromSecondsInLocalTime)
{
    char buf[TM_TEXT_SIZE];
    {
        tz_scope tz("UTC0");
        EXPECT_STREQ(TM_Utc2String(kRfcExample, buf), "Sun, 06 Nov 1994 08:49:37");
        EXPECT_STREQ(TM_Utc2IsoString(kRfcExample, buf), "1994-11-06 08:49:37");
        EXPECT_STREQ(TM_Utc2AscString(kRfcExample, buf), "Sun Nov  6 08:49:37 1994");
        // TM_LocalTimeString takes its seconds as uint32_t.
        EXPECT_STREQ(TM_LocalTimeString((uint32_t)kRfcExample, buf, sizeof buf), "1994-11-06 08:49:37");
    }
    {
        tz_scope tz("XYZ+10"); // ten hours west: the evening before
        EXPECT_STREQ(TM_Utc2String(kRfcExample, buf), "Sat, 05 Nov 1994 22:49:37");
        EXPECT_STREQ(TM_Utc2IsoString(kRfcExample, buf), "1994-11-05 22:49:37");
        EXPECT_STREQ(TM_Utc2AscString(kRfcExample, buf), "Sat Nov  5 22:49:37 1994");
        EXPECT_STREQ(TM_LocalTimeString((uint32_t)kRfcExample, buf, sizeof buf), "1994-11-05 22:49:37");
    }
}

TEST(TimeText, LocalTimeStringBuffers)
{
    tz_scope tz("UTC0");
    // A null buffer makes the call write into its own static buffer, so the second call below
    // overwrites what s1 points to; the size is not used in that case. 86400 s is one day after
    // the epoch.
    char *s1 = TM_LocalTimeString(86400, nullptr, 0);
    EXPECT_STREQ(s1, "1970-01-02 00:00:00");
    char *s2 = TM_LocalTimeString(1, nullptr, 5);
    EXPECT_EQ(s1, s2) << "one static buffer";
    EXPECT_STREQ(s2, "1970-01-01 00:00:01");

    // "1970-01-01 00:00:01" needs 19 characters plus the terminator, so 19 bytes yield an empty
    // string.
    char small[19]; // one byte short
    memset(small, 'z', sizeof small);
    EXPECT_STREQ(TM_LocalTimeString(1, small, sizeof small), "");
    char untouched[4] = "abc";
    // A size of 0 returns the buffer without writing to it.
    EXPECT_EQ(TM_LocalTimeString(1, untouched, 0), untouched);
    EXPECT_STREQ(untouched, "abc");

    // 0 means now.
    char now[64], want[3][64];
    // t is read before the call, which may land up to two seconds later, so t, t+1 and t+2 are
    // each accepted. gmtime_r serves as local time here because TZ is UTC0.
    time_t t = time(nullptr);
    TM_LocalTimeString(0, now, sizeof now);
    for (int i = 0; i < 3; i++) {
        struct tm tm;
        time_t ti = t + i;
        gmtime_r(&ti, &tm);
        strftime(want[i], sizeof want[i], "%Y-%m-%d %H:%M:%S", &tm);
    }
    EXPECT_TRUE(!strcmp(now, want[0]) || !strcmp(now, want[1]) || !strcmp(now, want[2])) << now;
}

TEST(TimeConvert, Tm2Utc)
{
    tz_scope tz("UTC0");
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 94;
    tm.tm_mon = 9;
    tm.tm_mday = 37; // 37 October: normalised to 6 November
    tm.tm_hour = 8;
    tm.tm_min = 49;
    tm.tm_sec = 37;
    int64_t secs = 0;
    // The conversion normalises the struct in place: month, day and weekday are rewritten, and
    // tm_wday 0 is Sunday.
    ASSERT_EQ(TM_Tm2Utc(&tm, &secs), 0);
    EXPECT_EQ(secs, kRfcExample);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_mday, 6);
    EXPECT_EQ(tm.tm_wday, 0);

    // The last second of 1969 is -1, a valid answer and no failure.
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 69;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
    ASSERT_EQ(TM_Tm2Utc(&tm, &secs), 0);
    EXPECT_EQ(secs, -1);

    EXPECT_EQ(TM_Tm2Utc(nullptr, &secs), ZQ_ERR_BAD_PTR);

    // A date past the last year a struct tm can name: the call fails and
    // leaves the struct alone.
    ErrCode_Clear();
    memset(&tm, 0, sizeof tm);
    tm.tm_year = INT_MAX;
    tm.tm_mon = 12;
    tm.tm_mday = 1;
    tm.tm_wday = 3;
    secs = 5;
    // The failure is recorded as code -1, tagged with the module name "time_utl", and secs keeps
    // its earlier value.
    EXPECT_EQ(TM_Tm2Utc(&tm, &secs), -1);
    EXPECT_EQ(secs, 5);
    EXPECT_EQ(tm.tm_wday, 3) << "the struct is left as it was";
    EXPECT_EQ(ErrCode_GetCode(), -1);
    EXPECT_STREQ(ErrCode_GetFileName(), "time_utl");
}

// Every build holds dates after the 19th of January 2038, both ways.
TEST(TimeConvert, DatesAfter2038)
{
    // Dates past 2038 round-trip only with a 64-bit time_t.
    EXPECT_EQ(sizeof(time_t), 8u);
    tz_scope tz("UTC0");
    const struct {
        int64_t secs;
        const char *text, *iso, *asc;
    } cases[] = {
        {2147483647, "Tue, 19 Jan 2038 03:14:07", "2038-01-19 03:14:07", "Tue Jan 19 03:14:07 2038"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08", "2038-01-19 03:14:08", "Tue Jan 19 03:14:08 2038"},
        {2214129600, "Wed, 29 Feb 2040 12:00:00", "2040-02-29 12:00:00", "Wed Feb 29 12:00:00 2040"},
        {4294967295, "Sun, 07 Feb 2106 06:28:15", "2106-02-07 06:28:15", "Sun Feb  7 06:28:15 2106"},
        {32503680000, "Wed, 01 Jan 3000 00:00:00", "3000-01-01 00:00:00", "Wed Jan  1 00:00:00 3000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secs);
        char buf[64];
        EXPECT_STREQ(TM_Utc2String(c.secs, buf), c.text);
        EXPECT_STREQ(TM_Utc2IsoString(c.secs, buf), c.iso);
        EXPECT_STREQ(TM_Utc2AscString(c.secs, buf), c.asc);
        // Only cases that fit uint32_t go through TM_LocalTimeString: 4294967295 is tested, while
        // 32503680000 is skipped.
        if (c.secs <= (int64_t)UINT32_MAX) {
            EXPECT_STREQ(TM_LocalTimeString((uint32_t)c.secs, buf, sizeof buf), c.iso);
        }
        // Each case converts both ways: from text back to seconds, then from struct tm back to
        // seconds.
        int64_t back = 0;
        ASSERT_EQ(TM_String2Utc(c.text, &back), 0);
        EXPECT_EQ(back, c.secs);
        struct tm tm;
        ASSERT_EQ(OS_GmTime(c.secs, &tm), &tm);
        back = 0;
        ASSERT_EQ(TM_Tm2Utc(&tm, &back), 0);
        EXPECT_EQ(back, c.secs);
    }
    // The clock itself is read whole: now lies after the start of 2026.
    EXPECT_GT(TM_UtcNow(), (int64_t)1767225600);
}

TEST(TimeConvert, WebDateOfKnownSeconds)
{
    const struct {
        uint64_t secs;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {4107542400ull, "Mon, 01 Mar 2100 00:00:00 GMT"}, // 2100 has no 29 February
        {2147483648ull, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {253402300799ull, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto &c : cases) {
        char buf[TM_WEBDATE_SIZE];
        EXPECT_EQ(TM_Utc2WebDate(c.secs, buf), 0);
        EXPECT_STREQ(buf, c.text);
        // The reader is given the exact length of the text.
        EXPECT_EQ(TM_WebDate2Utc(c.text, (uint32_t)strlen(c.text)), c.secs) << c.text;
    }
    // The largest count still stays in the buffer.
    char buf[TM_WEBDATE_SIZE];
    // ~0ull is the largest count. Only its length is checked against the buffer, not its text.
    EXPECT_EQ(TM_Utc2WebDate(~0ull, buf), 0);
    EXPECT_LT(strlen(buf), sizeof buf);
    EXPECT_EQ(TM_Utc2WebDate(0, nullptr), ZQ_ERR_BAD_PTR);
}

// Against the system library's calendar, and back through the reader, up to
// the end of year 9999.
TEST(TimeConvert, WebDateSweep)
{
    uint64_t top = 253402300799ull;
    // With this step the sweep takes about 20011 samples. Adding s % 7, which is 0 to 6 extra
    // seconds, varies the sampled times of day.
    uint64_t step = top / 20011;
    for (uint64_t s = 0; s <= top; s += step + (s % 7)) {
        struct tm tm;
        ASSERT_NE(OS_GmTime((int64_t)s, &tm), nullptr);
        char want[64], got[TM_WEBDATE_SIZE];
        strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        TM_Utc2WebDate(s, got);
        // ASSERT stops at the first mismatch, so one calendar error does not flood the log.
        ASSERT_STREQ(got, want) << s;
        ASSERT_EQ(TM_WebDate2Utc(got, (uint32_t)strlen(got)), s) << got;
    }
}

TEST(TimeConvert, WebDateReader)
{
    // A result of 0 means the text was rejected. A two-digit year of 70 reads as 1970 but 69 reads
    // as 2069, since 99 years with 25 leap days give 36160 days, or 3124224000 s. 1900 and 2100
    // have no 29 February, while 2000 does.
    const struct {
        const char *text;
        uint64_t want;
    } cases[] = {
        // the three forms
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wed Nov 16 08:49:37 1994", 784975777},
        {"Sun,   06 Nov 1994 08:49:37", 784111777}, // blanks skipped, no zone
        {"Sun, 06 Nxx 1994 08:49:37 GMT", 784111777}, // only the first letters
        {"Sun, 06 Jun 1994 08:49:37 GMT", 770892577},
        {"Sun, 06 Jul 1994 08:49:37 GMT", 773484577},
        // two-digit years
        {"Thursday, 01-Jan-70 00:00:01 GMT", 1},
        {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000ull},
        // leap days
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Thu, 29 Feb 1900 00:00:00 GMT", 0},
        {"Mon, 29 Feb 2100 00:00:00 GMT", 0},
        {"Sat, 29 Feb 2003 00:00:00 GMT", 0},
        {"Sat, 31 Apr 2003 00:00:00 GMT", 0},
        {"Sat, 00 Apr 2003 00:00:00 GMT", 0},
        // time out of range
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 23:60:00 GMT", 0},
        {"Sun, 06 Nov 1994 23:59:60 GMT", 0},
        // shape
        {"Sun, 06 Nov 1994 08-49-37 GMT", 0},
        {"Sun, 6 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06/Nov/1994 08:49:37 GMT", 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", 0},
        {"Sun Nov 6 08:49:37", 0},
        {"Sun Nov x6 08:49:37 1994", 0},
        {"Sun, 06 Nov 1969 08:49:37 GMT", 0}, // before 1970
        {"Sun,06 Nov 1994", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TM_WebDate2Utc(c.text, (uint32_t)strlen(c.text)), c.want) << c.text;
    // A null text yields 0.
    EXPECT_EQ(TM_WebDate2Utc(nullptr, 30), 0u);
    // Only len characters are read.
    const char *full = "Sun, 06 Nov 1994 08:49:37 GMT";
    // The first 25 characters end at the seconds, so the zone is not needed. 24 characters cut the
    // last digit of the seconds, and 23 cut the last digit of the year in the 24-character asctime
    // form.
    EXPECT_EQ(TM_WebDate2Utc(full, 25), 784111777u);
    EXPECT_EQ(TM_WebDate2Utc(full, 24), 0u);
    EXPECT_EQ(TM_WebDate2Utc("Sun Nov  6 08:49:37 1994", 23), 0u);
}

TEST(TimeParse, String2Tm)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    ASSERT_EQ(TM_String2Tm("Sun, 06 Nov 1994 08:49:37", &tm), 0);
    EXPECT_EQ(tm.tm_wday, 0);
    EXPECT_EQ(tm.tm_mon, 10);
    EXPECT_EQ(tm.tm_mday, 6);
    EXPECT_EQ(tm.tm_year, 94);
    // Before 6 November 1994 come 304 days, from January through October of a common year, so
    // tm_yday is 304 + 6 - 1 = 309.
    EXPECT_EQ(tm.tm_yday, 309);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_min, 49);
    EXPECT_EQ(tm.tm_sec, 37);
    EXPECT_EQ(tm.tm_isdst, 0);
    // What TM_Tm2String writes reads back.
    char buf[TM_TEXT_SIZE];
    struct tm back;
    memset(&back, 0, sizeof back);
    ASSERT_EQ(TM_String2Tm(TM_Tm2String(&tm, buf), &back), 0);
    EXPECT_EQ(back.tm_yday, tm.tm_yday);

    // 2024 is a leap year, so 1 March is day 60; 2023 and 1900 are not, so it is day 59.
    const struct {
        const char *text;
        int yday;
    } ydays[] = {
        {"Mon, 01 Jan 2024 00:00:00", 0},   {"Fri, 01 Mar 2024 00:00:00", 60},
        {"Wed, 01 Mar 2023 00:00:00", 59},  {"Thu, 01 Mar 1900 00:00:00", 59},
        {"Tue, 31 Dec 2024 23:59:59", 365}, {"Sun, 31 Dec 2023 23:59:59", 364},
    };
    for (const auto &c : ydays) {
        ASSERT_EQ(TM_String2Tm(c.text, &tm), 0) << c.text;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.text;
    }

    // -7 marks a field that is out of range or not digits, and -13 marks text that ends early.
    const struct {
        const char *text;
        int code;
    } bad[] = {
        {"sun, 06 Nov 1994 08:49:37", -7}, // names in their exact case
        {"Sun, 06 NOV 1994 08:49:37", -7},
        {"Sun, 00 Nov 1994 08:49:37", -7},
        {"Sun, 32 Nov 1994 08:49:37", -7},
        {"Sun, 06 Nov 1899 08:49:37", -7},
        {"Sun, 06 Nov 1994 24:49:37", -7},
        {"Sun, 06 Nov 1994 08:60:37", -7},
        {"Sun, 06 Nov 1994 08:49:60", -7},
        {"Sun, 06 Nov 1994 08:49:3", -13},
        // digits only: a sign is no digit, however small the value it gives
        {"Sun, 06 Nov -190 08:49:37", -7},
        {"Sun, -6 Nov 1994 08:49:37", -7},
        {"Sun, 06 Nov -000 08:49:37", -7},
        {"Sun, 06 Nov 1994 -0:49:37", -7},
        {"Sun, 06 Nov 1994 08:-0:37", -7},
        {"Sun, 06 Nov 1994 08:49:-0", -7},
        {"Sun, 06 Nov 1994 08:49:+1", -7},
        {"Sun, 06 Nov 1994 08:49: 1", -7},
        {"Sun, x6 Nov 1994 08:49:37", -7},
        {"Sun, 06 Nov 19x4 08:49:37", -7},
        {"", -13},
    };
    for (const auto &c : bad) {
        // Clearing first ensures the recorded code comes from this call.
        ErrCode_Clear();
        memset(&tm, 0, sizeof tm);
        EXPECT_EQ(TM_String2Tm(c.text, &tm), c.code) << c.text;
        EXPECT_EQ(ErrCode_GetCode(), c.code) << c.text;
        EXPECT_STREQ(ErrCode_GetFileName(), "time_utl") << c.text;
    }
    EXPECT_EQ(TM_String2Tm(nullptr, &tm), -13);

    // Fields read before the failure stay set.
    memset(&tm, 0, sizeof tm);
    // Minute 61 fails after weekday, day, year and hour have been stored, while tm_min keeps the 0
    // from the memset.
    EXPECT_EQ(TM_String2Tm("Sat, 05 Nov 1994 08:61:37", &tm), -7);
    EXPECT_EQ(tm.tm_wday, 6);
    EXPECT_EQ(tm.tm_mday, 5);
    EXPECT_EQ(tm.tm_year, 94);
    EXPECT_EQ(tm.tm_hour, 8);
    EXPECT_EQ(tm.tm_min, 0);
}

TEST(TimeParse, String2Utc)
{
    int64_t secs = 0;
    {
        tz_scope tz("UTC0");
        ASSERT_EQ(TM_String2Utc("Sun, 06 Nov 1994 08:49:37", &secs), 0);
        EXPECT_EQ(secs, kRfcExample);
    }
    {
        // In POSIX TZ a negative offset lies east, so 08:49:37 there is 06:49:37 UTC, 7200 s
        // earlier.
        tz_scope tz("XYZ-2"); // read as local time two hours east
        ASSERT_EQ(TM_String2Utc("Sun, 06 Nov 1994 08:49:37", &secs), 0);
        EXPECT_EQ(secs, kRfcExample - 7200);
    }
    secs = 9;
    // A failed parse leaves secs unchanged.
    EXPECT_EQ(TM_String2Utc("Sun, 06 Nov 1994 08:49:60", &secs), -7);
    EXPECT_EQ(secs, 9);
}
