// Lists of closed number ranges ("1-5,8,10/12") held in a counted circular
// list, and the parser of a hexadecimal value with a prefix length ("ff00/8").
#pragma once

#include <cstdint>

#include "base/dll_utl.h"
#include "base/lstr_utl.h"

// One range of a list; the links come first.
struct num_range {
    dll_node link;
    int64_t lo;
    int64_t hi; // hi >= lo when parsed
};

// "lo", "lo-hi" or "lo/hi" (blanks around the numbers ignored; "lo-" is lo-lo).
// 0, or -1 recorded for an empty or bad number and for hi < lo.
int NumList_ParseElement(const lstr *text, uint32_t *lo, uint32_t *hi);
// "value[/prefix]": value hexadecimal, prefix decimal (64 when absent or above
// 64); a prefix below 64 keeps only the top prefix bits of the value.
// 0, or -1 recorded when the value part is empty.
int NumList_ParseHexPrefix(const lstr *text, uint64_t *value, uint8_t *prefix);

void NumList_Init(dll_head *list);
// Appends lo-hi at the end: 0, or -10 recorded when no memory.
int NumList_AddRange(dll_head *list, int64_t lo, int64_t hi);
// Appends one range per ','-separated element; bad elements are skipped and
// the failure codes ORed into the result (0 when all succeeded).
int NumList_ParseLstr(dll_head *list, const lstr *text);
int NumList_ParseStr(dll_head *list, const char *text);
// The first range with exactly lo and hi, NULL when none.
num_range *NumList_Find(dll_head *list, int64_t lo, int64_t hi);
// Removes and frees the range lo-hi when it is there; always 0.
int NumList_DelRange(dll_head *list, int64_t lo, int64_t hi);
// Unlinks and frees one range of the list.
void NumList_DelNode(dll_head *list, num_range *node);
// Unlinks and frees every range; the list is empty afterwards.
void NumList_Free(dll_head *list);
// Moves src's ranges to the end of dst.
void NumList_Cat(dll_head *dst, dll_head *src);
// Ascending by lo; for equal lo the larger hi first.
void NumList_Sort(dll_head *list);
// Sorts, then removes every range that lies inside the range before it.
void NumList_Uniq(dll_head *list);
// NumList_Uniq, then joins each range with the next one when they overlap or
// are adjacent (1-5 and 3-8 give 1-8; 1-3 and 4-6 give 1-6).
void NumList_Merge(dll_head *list);
// 1 when some range holds v, else 0.
int NumList_IsIn(const dll_head *list, int v);
