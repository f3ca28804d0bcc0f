// Lower-level text helpers on zero-terminated strings: bounded copies,
// numbers, character classes and searches. White space is exactly space,
// '\t', '\n' and '\r'; a set is a zero-terminated string of characters.
#pragma once

#include <cstdint>

// Copies at most size - 1 characters and terminates (nothing for size 0);
// returns strlen(src), so a result >= size means the copy was cut.
uint32_t TXT_Strlcpy(char *dst, const char *src, uint32_t size);
// Appends within a buffer of size bytes; returns strlen(dst) + strlen(src) as
// they were, or size + strlen(src) when dst has no terminator within size.
uint32_t TXT_Strlcat(char *dst, const char *src, uint32_t size);
int TXT_Strcpy(char *dst, const char *src);
// A copy in memory from MEM_Malloc (freed with MEM_Free); NULL for NULL.
char *TXT_Strdup(const char *s);

// 1 when the first len characters are an optional '-' and at least one digit.
int TXT_IsNum(const char *s, int len);
// Decimal text to 32 bits; a leading '-' gives the negated value modulo 2^32.
// -4 for NULL or empty, -7 for text that is not a number, -8 for a magnitude
// above 4294967295.
int TXT_Atoui(const char *s, uint32_t *out);
uint32_t TXT_AtouiOrZero(const char *s);
// TXT_Atoui; -8 for text longer than 10 characters.
int TXT_AtouiWithCheck(const char *s, uint32_t *out);
// -4 for NULL or empty, -1 for text that is not a number.
int TXT_Atoll(const char *s, int64_t *out);
// The low 32 bits of the hexadecimal value ("0x" accepted, no further check);
// -4 for NULL or empty.
int TXT_XAtoui(const char *s, uint32_t *out);
// strtol in 64 bits on every build.
int64_t TXT_AtolBase(const char *s, int base);
// v in binary into buf (65 bytes): width >= 64 gives 64 digits, 1 to 63 at
// least width digits, 0 or less no leading zeros.
char *TXT_ToBinStr(uint64_t v, int width, char *buf);

int TXT_IsAllInSet(const char *s, int len, const char *set);
int TXT_IsAlnumDotDash(const char *s, int len);
int TXT_IsAlnum(const char *s, int len);
int TXT_HasChar(uint32_t c, const char *buf, uint32_t len);

// Searches; results point into the searched text, NULL when nothing is found.
char *TXT_Strnchr(const char *s, uint32_t c, uint32_t n);
char *TXT_FindFirstOf(const char *s, const char *set);
char *TXT_FindFirstOfN(const char *s, uint64_t len, const char *set);
char *TXT_FindFirstOfStr(const char *s, const char *set);
char *TXT_FindLastCharN(const char *s, int c, int n);
char *TXT_Strrchr(const char *s, int c);
char *TXT_FindNthChar(const char *s, uint8_t c, int n);
uint32_t TXT_CountChar(const char *s, uint8_t c);
char *TXT_MemFind(const char *data, const char *word, uint64_t len);
char *TXT_MemCaseFind(const char *data, const char *word, uint64_t len);
char *TXT_EndsWith(const char *s, const char *suffix, int n);
int TXT_StartsWithWord(const char *s, const char *word, int n, uint8_t sep);
