// Text utilities on zero-terminated strings: skipping and trimming, tokens and
// lines, editing in place and into buffers, random text. Operations that write
// into a caller's buffer never write more than the size they are given and
// terminate what they wrote, unless noted.
#pragma once

#include <cstdint>

#include "base/lstr_utl.h"
#include "base/txt_lib.h"

struct hstack;

uint32_t TXT_CommonPrefixLen(const char *a, const char *b);
// The outermost part of buf[0, len) between pair[0] and pair[1]: 0 with
// *start and *end at the two brackets; -1 for a closing bracket first, -20
// when it does not close (or len is 0).
int TXT_FindBracket(const char *buf, uint32_t len, const char *pair, const char **start, const char **end);

// Skipping and trimming.
char *TXT_SkipSet(const char *s, uint64_t len, const char *set);
char *TXT_SkipSetN(const char *s, uint32_t len, const char *set, int set_len);
char *TXT_SkipSpaceN(const char *s, uint32_t len);
uint64_t TXT_TrimRightLen(const char *s, uint64_t len, const char *set);
char *TXT_TrimN(const char *s, uint64_t len, const char *set, uint64_t *out_len);
char *TXT_Trim(char *s, const char *set);
char *TXT_StrimSpace(char *s);
void TXT_StrimInPlace(char *s);
char *TXT_StrimCopy(const char *src, char *dst);
void TXT_DelSpace(char *s);
char *TXT_DelSpaceCopy(const char *src, char *dst);
char *TXT_DelCrlf(char *s);

// Tokens and lines.
uint32_t TXT_StrToToken(char *s, const char *delims, char *out[], uint32_t max);
uint32_t TXT_GetTokenNum(const char *s, const char *delims);
uint32_t TXT_Split(char *s, const char *delims, char *out[], uint32_t max);
// The tokens on a new growable stack (HSTACK_Destroy frees it); NULL when s is
// empty or memory runs out.
hstack *TXT_StrToTokenStack(char *s, const char *delims);
void TXT_SplitByChar(const char *s, char c, lstr *head, lstr *tail);
void TXT_SplitBySet(const char *s, const char *set, lstr *head, lstr *tail);
// The first line: its length without the line ending, whether it has one,
// and where the next line starts (NULL when nothing follows).
int TXT_GetLine(const char *s, int *len, char *has_eol, const char **next);
// The same within the first n characters; the line never runs past the end
// of the text, and next is NULL unless the next line starts inside n.
int TXT_GetLineN(const char *s, int n, int *len, char *has_eol, const char **next);

// Editing into buffers. src and dst may be the same buffer.
// Every occurrence of sub replaced by rep, cut to size - 1 characters; passes
// are repeated while one joins characters into a new occurrence, up to a
// bound. Returns dst, or NULL when memory runs out, with dst holding the
// empty text (also when dst is src).
char *TXT_ReplaceSubStr(const char *src, const char *sub, const char *rep, char *dst, uint32_t size);
char *TXT_RemoveSubStr(const char *src, const char *sub, char *dst, uint64_t size);
char *TXT_DelFirstSubStr(const char *src, const char *sub, char *dst, uint64_t size);

// Editing in place.
char *TXT_ReplaceChar(char *s, uint8_t c, char r);
int TXT_InsertChar(char *s, uint32_t pos, char c);
int TXT_DeleteChar(char *s, uint32_t pos);
int TXT_Lower(char *s);
int TXT_Upper(char *s);
void TXT_StrLower(char *s);
char *TXT_Reverse(const char *s, char *dst);
void TXT_ToCrlf(const char *src, char *dst, int size);
// buf when the escaped text fits; NULL otherwise, buf holding a terminated
// partial copy (when size > 0).
char *TXT_Escape(const char *src, const char *special, char *buf, int size);
// Removes every comment from mark to the end of its line; the line ending
// itself stays.
char *TXT_DelLineComment(const char *src, const char *mark, char *dst);

// Random text.
char TXT_RandChar(void);
char TXT_RandCharOf(const char *set);
void TXT_RandText(char *buf, int size);
void TXT_RandAlnum(char *buf, int size);
void TXT_RandTextOf(const char *set, char *dst, int size);
