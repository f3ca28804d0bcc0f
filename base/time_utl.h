// Time: monotonic clocks in ns/us/ms/s, conversions between seconds since
// 1970, broken-down time (struct tm) and text, a fixed-position date parser
// and a lenient reader of the three web date forms.
#pragma once

#include <cstdint>
#include <ctime>

// A buffer of this size holds any text of TM_Tm2String, TM_Tm2IsoString and
// the TM_Utc2* text functions, whatever the fields of the struct tm; those
// functions write without a size limit.
#define TM_TEXT_SIZE 80
// The size TM_Utc2WebDate writes into.
#define TM_WEBDATE_SIZE 48

// The raw monotonic clock (CLOCK_MONOTONIC_RAW), from one 64-bit count.
uint64_t TM_NowInNs(void);
uint64_t TM_NowInUs(void);
uint64_t TM_NowInMs(void);
uint64_t TM_NowInSec(void);
// The wall clock: time(NULL).
int64_t TM_UtcNow(void);

// mktime of *tm read as local time (normalising *tm) into *out: 0, or -1
// (recorded, no message) when mktime fails; -4 for NULL arguments.
int TM_Tm2Utc(struct tm *tm, int64_t *out);
// "Www, DD Mmm YYYY HH:MM:SS" (names "???" for fields out of range).
char *TM_Tm2String(const struct tm *tm, char *buf);
// "YYYY-MM-DD HH:MM:SS".
char *TM_Tm2IsoString(const struct tm *tm, char *buf);
// The local time of the seconds in the layouts above, or as asctime_r
// writes it without its newline; "" when the seconds cannot be converted.
char *TM_Utc2String(int64_t secs, char *buf);
char *TM_Utc2IsoString(int64_t secs, char *buf);
char *TM_Utc2AscString(int64_t secs, char *buf);
// "%Y-%m-%d %H:%M:%S" of the local time of secs (0: now) into buf of size
// bytes, or, for a NULL buf, into a static 64-byte buffer that the next such
// call overwrites. "" when it does not fit; nothing written for size <= 0.
char *TM_LocalTimeString(uint32_t secs, char *buf, int32_t size);
// "Www, DD Mmm YYYY HH:MM:SS GMT" of the seconds as UTC into buf of
// TM_WEBDATE_SIZE bytes: 0, or -4 for a NULL buf.
int TM_Utc2WebDate(uint64_t secs, char *buf);
// Reads "Www, DD Mmm YYYY HH:MM:SS" by position (separators unchecked): 0;
// -13 for NULL or text shorter than 25 characters; -7 for a wrong name or a
// value out of range; TXT_Atoui's code for digits it cannot read. Fields
// read before a failure stay set.
int TM_String2Tm(const char *text, struct tm *out);
// TM_String2Tm, then TM_Tm2Utc (the time read as local time).
int TM_String2Utc(const char *text, int64_t *out);
// The seconds of a web date ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994") read as
// UTC from at most len characters; 0 when it cannot be read or lies before
// 1970.
uint64_t TM_WebDate2Utc(const char *text, uint32_t len);
