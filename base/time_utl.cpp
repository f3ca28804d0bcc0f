/*
 * Reads clocks and converts between seconds since 1970, struct tm and several text layouts. The
 * monotonic clocks all come from one CLOCK_MONOTONIC_RAW reading in nanoseconds. The struct tm
 * converters go through OS_LocalTime or mktime, so they follow the local time zone, while the
 * web-date writer and reader do their own UTC calendar arithmetic with no time zone at all.
 * TM_String2Tm reads a fixed-position layout through _tm_name and _tm_field, and TM_WebDate2Utc
 * scans three web forms with _tm_digits, _tm_web_month and _tm_web_time. Failures come back as
 * ZQ_ERR codes or, for the text writers, as an empty string.
 */
#include "base/time_utl.h"

#include <cstdio>
#include <cstring>

#include <sys/time.h>

#include "base/errcode_utl.h"
#include "base/sys_utl.h"
#include "base/txt_lib.h"

static const char ZQ_MOD[] = "time_utl";

// Dates after January 2038 on every build, the 32-bit ones included.
static_assert(sizeof(time_t) >= 8, "a 64-bit time_t is needed: build with _TIME_BITS=64");

// Indexed by tm_mon and tm_wday, three letters each; _tm_name and the web-date writer rely on that
// width.
static const char *const g_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const g_wday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Days per month in a common year; February gains its leap day where the table is used.
static const uint8_t g_month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static const char *_tm_month(int m) { return m >= 0 && m < 12 ? g_month_names[m] : "???"; }
static const char *_tm_wday(int d) { return d >= 0 && d < 7 ? g_wday_names[d] : "???"; }

static bool _tm_is_leap(uint64_t year)
{
    // Gregorian rule: 2000 is a leap year, 1900 is not.
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// ---- clocks ----

uint64_t TM_NowInNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // A 64-bit nanosecond count wraps only after about 584 years of uptime.
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

uint64_t TM_NowInUs(void) { return TM_NowInNs() / 1000u; }
uint64_t TM_NowInMs(void) { return TM_NowInNs() / 1000000u; }
// Built from the microsecond count; because both divisions truncate, the result equals nanoseconds
// divided by 10^9.
uint64_t TM_NowInSec(void) { return TM_NowInUs() / 1000000u; }
int64_t TM_UtcNow(void) { return (int64_t)time(nullptr); }

// ---- conversions and text ----

int TM_Tm2Utc(struct tm *tm, int64_t *out)
{
    if (!tm || !out)
        return ZQ_ERR(ZQ_ERR_BAD_PTR, nullptr);
    // mktime's -1 is also the valid answer for the last second of 1969;
    // a failed call leaves tm_wday alone, a successful one sets it.
    int wday = tm->tm_wday;
    tm->tm_wday = -1;
    // mktime reads tm_isdst and normalises fields that are out of range, e.g. tm_mday 32 of
    // January becomes 1 February in *tm.
    time_t t = mktime(tm);
    if (t == (time_t)-1 && tm->tm_wday == -1) {
        // The caller's weekday is put back, so the marker this function wrote does not survive a
        // failed call.
        tm->tm_wday = wday;
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    }
    *out = (int64_t)t;
    return 0;
}

char *TM_Tm2String(const struct tm *tm, char *buf)
{
    // The year is widened to long long before 1900 is added, so a tm_year near INT_MAX cannot
    // overflow the addition.
    sprintf(buf, "%s, %02d %s %04lld %02d:%02d:%02d", _tm_wday(tm->tm_wday), tm->tm_mday, _tm_month(tm->tm_mon),
            (long long)tm->tm_year + 1900, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return buf;
}

char *TM_Tm2IsoString(const struct tm *tm, char *buf)
{
    // Year and month are both widened before their offsets are added, for the same reason as in
    // TM_Tm2String.
    sprintf(buf, "%04lld-%02lld-%02d %02d:%02d:%02d", (long long)tm->tm_year + 1900, (long long)tm->tm_mon + 1,
            tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    return buf;
}

char *TM_Utc2String(int64_t secs, char *buf)
{
    struct tm tm;
    // The seconds are shown as local time; a failed conversion leaves an empty string.
    if (!OS_LocalTime(secs, &tm)) {
        buf[0] = 0;
        return buf;
    }
    return TM_Tm2String(&tm, buf);
}

char *TM_Utc2IsoString(int64_t secs, char *buf)
{
    struct tm tm;
    if (!OS_LocalTime(secs, &tm)) {
        buf[0] = 0;
        return buf;
    }
    return TM_Tm2IsoString(&tm, buf);
}

char *TM_Utc2AscString(int64_t secs, char *buf)
{
    struct tm tm;
    // asctime_r needs 26 bytes and fails for years it cannot write there.
    char text[64];
    if (!OS_LocalTime(secs, &tm) || !asctime_r(&tm, text)) {
        buf[0] = 0;
        return buf;
    }
    size_t n = strlen(text);
    // asctime_r writes "Www Mmm dd hh:mm:ss yyyy\n"; only that final newline is cut, and the copy
    // includes the terminator.
    if (n && text[n - 1] == '\n')
        text[--n] = 0;
    memcpy(buf, text, n + 1);
    return buf;
}

char *TM_LocalTimeString(uint32_t secs, char *buf, int32_t size)
{
    // Shared by every call with a NULL buf, so such a result must be copied before the next call,
    // and concurrent calls overwrite each other.
    static char s_buf[64];
    if (!buf) {
        buf = s_buf;
        size = (int32_t)sizeof s_buf;
    }
    if (size <= 0)
        return buf;
    int64_t t = secs;
    // 0 means now; because secs is 32 bits, it cannot name a moment after early 2106.
    if (secs == 0) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        t = (int64_t)tv.tv_sec;
    }
    struct tm tm;
    // strftime returns 0 when the text and its terminator do not fit in size bytes; the buffer is
    // then set to "".
    if (!OS_LocalTime(t, &tm) || strftime(buf, (size_t)size, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        buf[0] = 0;
    return buf;
}

// Days since 1970-01-01 to a proleptic Gregorian date, with the days counted
// from 1 March of year 0 so that the leap day ends each 4-, 100- and 400-year
// cycle (146097 days per 400 years).
static void _tm_civil_from_days(uint64_t days, uint64_t *year, unsigned *month, unsigned *day)
{
    // Traced for days 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month
    // 1 and year 369 + 1600 + 1 = 1970.
    uint64_t z = days + 719468;                      // days since 0000-03-01
    uint64_t era = z / 146097;
    uint64_t doe = z - era * 146097;                 // [0, 146096]
    uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100); // [0, 365]
    uint64_t mp = (5 * doy + 2) / 153;               // March = 0
    *day = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
    *month = (unsigned)(mp < 10 ? mp + 3 : mp - 9);  // 1 to 12
    *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

int TM_Utc2WebDate(uint64_t secs, char *buf)
{
    if (!buf)
        return ZQ_ERR(ZQ_ERR_BAD_PTR, nullptr);
    // Example: secs 86399 gives days 0 and rest 86399, written as 23:59:59. Day 0 was a Thursday,
    // hence the +4 in the weekday index.
    uint64_t days = secs / 86400;
    uint64_t rest = secs % 86400;
    uint64_t year;
    unsigned month, day;
    _tm_civil_from_days(days, &year, &month, &day);
    // snprintf stays within TM_WEBDATE_SIZE; a year with very many digits is cut short rather than
    // written past the buffer.
    snprintf(buf, TM_WEBDATE_SIZE, "%3s, %02u %3s %llu %02u:%02u:%02u GMT", g_wday_names[(days + 4) % 7], day,
             g_month_names[month - 1], (unsigned long long)year, (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60),
             (unsigned)(rest % 60));
    return 0;
}

// A field of TM_String2Tm: n characters of text at pos read with
// TXT_Atoui. They must all be digits, refused as TM_String2Tm's own -7: the
// reader takes a sign, so a negative year would wrap into a large one and
// "-0" would read as 0.
static int _tm_field(const char *text, int pos, int n, uint32_t *v)
{
    for (int i = 0; i < n; i++) {
        if (text[pos + i] < '0' || text[pos + i] > '9') {
            ErrCode_Set(ZQ_ERR_NOT_SUPPORT, nullptr, ZQ_MOD, "TM_String2Tm", __LINE__);
            return ZQ_ERR_NOT_SUPPORT;
        }
    }
    // Callers pass n of 2 or 4, well inside these 8 bytes.
    char digits[8];
    memcpy(digits, text + pos, (size_t)n);
    digits[n] = 0;
    return TXT_Atoui(digits, v);
}

static int _tm_name(const char *text, const char *const *names, int count)
{
    for (int i = 0; i < count; i++) {
        // Compares exactly three bytes, so text must have three readable bytes; TM_String2Tm's
        // length check ensures that.
        if (memcmp(text, names[i], 3) == 0)
            return i;
    }
    return -1;
}

int TM_String2Tm(const char *text, struct tm *out)
{
    // The fields end at character 24.
    if (!text || !out || strnlen(text, 25) < 25)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, nullptr);
    // Fields by position: weekday 0-2, day 5-6, month 8-10, year 12-15, hour 17-18, minute 20-21,
    // second 23-24. The characters between them are never looked at.
    int wday = _tm_name(text, g_wday_names, 7);
    if (wday < 0)
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
    out->tm_wday = wday;
    int mon = _tm_name(text + 8, g_month_names, 12);
    if (mon < 0)
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
    out->tm_mon = mon;
    uint32_t v;
    int r = _tm_field(text, 5, 2, &v);
    if (r)
        return r;
    if (v < 1 || v > 31)
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
    out->tm_mday = (int)v;
    r = _tm_field(text, 12, 4, &v);
    if (r)
        return r;
    if (v < 1900)
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
    out->tm_year = (int)v - 1900;
    // Day of the year counted from 0: for 1 March 2024 it is 0 + 31 + 29 = 60.
    int yday = out->tm_mday - 1;
    for (int m = 0; m < mon; m++)
        yday += g_month_days[m] + (m == 1 && _tm_is_leap(v) ? 1 : 0);
    out->tm_yday = yday;
    // Hour, minute and second share one loop, each two digits at its own position with its own
    // upper bound; a second of 60 is refused.
    const struct {
        int pos;
        uint32_t max;
        int *field;
    } hms[] = {{17, 23, &out->tm_hour}, {20, 59, &out->tm_min}, {23, 59, &out->tm_sec}};
    for (const auto &f : hms) {
        r = _tm_field(text, f.pos, 2, &v);
        if (r)
            return r;
        if (v > f.max)
            return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
        *f.field = (int)v;
    }
    // No daylight saving is set, so mktime in TM_Tm2Utc reads the fields as standard local time.
    out->tm_isdst = 0;
    return 0;
}

int TM_String2Utc(const char *text, int64_t *out)
{
    struct tm tm;
    // Zeroed so that fields TM_String2Tm does not set reach mktime as 0.
    memset(&tm, 0, sizeof tm);
    int r = TM_String2Tm(text, &tm);
    if (r)
        return r;
    return TM_Tm2Utc(&tm, out);
}

// n decimal digits at p; false when one is not a digit.
static bool _tm_digits(const char *p, int n, unsigned *v)
{
    unsigned x = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        // Cannot overflow: callers read at most 4 digits.
        x = x * 10 + (unsigned)(p[i] - '0');
    }
    *v = x;
    return true;
}

// The month from its first letters (the rest of the name is not read):
// 1 to 12, or 0.
static unsigned _tm_web_month(const char *m)
{
    // Where names share a first letter, another letter decides: "Jun" and "Jul" by the third,
    // "Mar" and "May" by the third, "Apr" and "Aug" by the second.
    switch (m[0]) {
    case 'A': return m[1] == 'p' ? 4 : 8;
    case 'D': return 12;
    case 'F': return 2;
    case 'J': return m[1] == 'a' ? 1 : m[2] == 'n' ? 6 : 7;
    case 'M': return m[2] == 'r' ? 3 : 5;
    case 'N': return 11;
    case 'O': return 10;
    case 'S': return 9;
    default: return 0;
    }
}

// " HH:MM:SS" at p.
static bool _tm_web_time(const char *p, unsigned *h, unsigned *m, unsigned *s)
{
    return p[0] == ' ' && _tm_digits(p + 1, 2, h) && p[3] == ':' && _tm_digits(p + 4, 2, m) && p[6] == ':' &&
           _tm_digits(p + 7, 2, s);
}

uint64_t TM_WebDate2Utc(const char *text, uint32_t len)
{
    if (!text || len == 0)
        return 0;
    const char *p = text;
    const char *end = text + strnlen(text, len);
    // Skips the weekday name. A ',' after it starts the first two forms in the header's list; a
    // blank starts the asctime form.
    while (p < end && *p != ',' && *p != ' ')
        p++;
    if (p == end)
        return 0;
    bool asctime_form = *p == ' ';
    p++;
    while (p < end && *p == ' ')
        p++;
    // 18 characters is the shortest remaining text of any form, e.g. "06-Nov-94 08:49:37".
    if (end - p < 18)
        return 0;

    unsigned day, month, year, hour, min, sec;
    if (!asctime_form) {
        // "DD Mmm YYYY HH:MM:SS" or "DD-Mmm-YY HH:MM:SS"
        if (!_tm_digits(p, 2, &day))
            return 0;
        if (p[2] == ' ') {
            // Counted from the blank before the month, " Nov 1994 08:49:37" takes 18 characters.
            if (end - (p + 2) <= 17)
                return 0;
            month = _tm_web_month(p + 3);
            if (p[6] != ' ' || !_tm_digits(p + 7, 4, &year) || !_tm_web_time(p + 11, &hour, &min, &sec))
                return 0;
        } else if (p[2] == '-') {
            month = _tm_web_month(p + 3);
            if (p[6] != '-' || !_tm_digits(p + 7, 2, &year) || !_tm_web_time(p + 9, &hour, &min, &sec))
                return 0;
            // Two-digit years 70 to 99 become 1970 to 1999; 00 to 69 become 2000 to 2069.
            year += year >= 70 ? 1900 : 2000;
        } else {
            return 0;
        }
    } else {
        // "Mmm D HH:MM:SS YYYY", a one-digit day after an extra blank
        month = _tm_web_month(p);
        const char *q = p + 3;
        if (*q != ' ')
            return 0;
        q++;
        // asctime pads a one-digit day with a blank, as in "Nov  6"; a two-digit day follows the
        // single blank.
        if (*q == ' ')
            q++;
        if (q >= end || *q < '0' || *q > '9')
            return 0;
        day = (unsigned)(*q++ - '0');
        if (q < end && *q >= '0' && *q <= '9')
            day = day * 10 + (unsigned)(*q++ - '0');
        // After the day, " 08:49:37 1994" needs 14 characters.
        if (end - q < 14 || !_tm_web_time(q, &hour, &min, &sec) || q[9] != ' ' || !_tm_digits(q + 10, 4, &year))
            return 0;
    }

    // Years before 1970 are refused, as their seconds would be negative in this unsigned result.
    if (month == 0 || hour > 23 || min > 59 || sec > 59 || day == 0 || year < 1970)
        return 0;
    unsigned mdays = g_month_days[month - 1] + (month == 2 && _tm_is_leap(year) ? 1 : 0);
    // 29 February 1900 is refused because 1900 is not a leap year.
    if (day > mdays)
        return 0;

    // Months counted from March; January and February end the year before.
    uint64_t y = year, m = month;
    if (m > 2) {
        m -= 2;
    } else {
        m += 10;
        y -= 1;
    }
    // For 1 January 1970, y is 1969 and m is 11, giving 719162 + 336 + 1 - 719499 = 0; the
    // constant makes that date day 0.
    uint64_t days = 365 * y + y / 4 - y / 100 + y / 400 + 367 * m / 12 + day - 719499;
    return days * 86400 + hour * 3600 + min * 60 + sec;
}
