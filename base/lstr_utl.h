// Length strings: views of text given by pointer and length, not terminated
// at their length. Nothing here allocates; only the in-place edits write into
// the viewed text.
#pragma once

#include <cstdint>

struct lstr {
    const char *data; // may be NULL
    uint32_t len;
};

// State of a key-value walk.
struct lstr_kv {
    lstr key;
    lstr value;
    lstr rest; // the part of the list not yet walked
};

// A place to append to: buf and the bytes already used.
struct lstr_span {
    char *buf;
    uint32_t len;
};

// Searching and trimming; a set is a zero-terminated string of characters.
uint32_t LSTR_Strim(const lstr *src, const char *set, lstr *dst);
const char *LSTR_Strchr(const lstr *s, char c);
const char *LSTR_Strrchr(const lstr *s, char c);
const char *LSTR_Strstr(const lstr *s, const char *sub);
lstr *LSTR_DelQuotes(lstr *s);
int LSTR_GetExt(const lstr *s, lstr *ext);

// Splitting; a missing separator gives head = src and tail = {NULL, 0}.
void LSTR_SplitByChar(const lstr *src, char c, lstr *head, lstr *tail);
void LSTR_SplitBySet(const lstr *src, const char *set, lstr *head, lstr *tail);
uint32_t LSTR_SplitToArray(const lstr *src, char c, lstr out[], uint32_t count);

// Comparing: the first differing byte decides (as unsigned values), else the
// longer view is greater (1, -1 or 0).
int LSTR_Cmp(const lstr *a, const lstr *b);
int LSTR_StrCmp(const lstr *a, const char *s);
int LSTR_CaseCmp(const lstr *a, const lstr *b);
int LSTR_StrCaseCmp(const lstr *a, const char *s);

// Copying and editing.
char *LSTR_ToStr(char *buf, const lstr *s, uint32_t size);
void LSTR_CopyTo(const lstr *s, char *buf, uint32_t size);
void LSTR_Append(lstr_span *dst, const lstr *s);
void LSTR_DelCRLF(lstr *s);
void LSTR_DelItem(lstr *list, char c, const lstr *item);

// Numbers, from a terminated copy of the first characters.
uint64_t LSTR_StrToUll(const lstr *s, int base);
int LSTR_Atoui(const lstr *s, uint32_t *out);
uint32_t LSTR_GetU32(const lstr *s);
int LSTR_XAtoui(const lstr *s, uint32_t *out);

// Lists of items and key-value pairs.
const char *LSTR_FindItem(const lstr *list, char c, const lstr *item);
int LSTR_GetKeyValue(const lstr *s, char c, const char *key, lstr *value);
void LSTR_KVInit(const lstr *list, lstr_kv *kv);
lstr_kv *LSTR_KVNext(lstr_kv *kv, char item_sep, char kv_sep);
typedef void (*lstr_kv_fn)(const lstr *key, const lstr *value, void *user);
int LSTR_WalkKV(const lstr *list, char item_sep, char kv_sep, lstr_kv_fn fn, void *user);
