// Debug switches: named bits in flag words, one descriptor per library. Code
// that traces tests its switch (flag_words[word] & bit) and, when it is on,
// prints the switch's prefix and then its line through the message bus.
#pragma once

#include <cstdint>

struct debug_entry {
    const char *module;
    const char *flag;
    uint32_t word_index; // which flag word
    uint32_t bit;        // the switch's mask in that word
};

struct debug_desc {
    const char *name;             // the library's name, first part of every prefix
    uint32_t *flag_words;         // one per module of the library, zero at start
    const debug_entry *entries;   // ended by an entry whose module is NULL
    uint32_t word_count;
};

// The setters check the entry index and the entry's word index before they
// write: 0, or -8 (reported) when either is out of range, with nothing written
// for that entry.
int DEBUG_SetFlagBits(debug_desc *d, uint32_t entry, uint32_t bits);
int DEBUG_ClrFlagBits(debug_desc *d, uint32_t entry, uint32_t bits);
void DEBUG_SetAll(debug_desc *d);
void DEBUG_ClrAll(debug_desc *d);
// Every entry whose module and flag match ("all" matches any, compared
// exactly); 0, or -8 when a matching entry names a word out of range.
int DEBUG_SetByName(debug_desc *d, const char *module, const char *flag);
int DEBUG_ClrByName(debug_desc *d, const char *module, const char *flag);
// Prints "[name:module:flag] " at level info for the first entry with that
// word index and bit; nothing when there is none.
void DEBUG_PrintPrefix(const debug_desc *d, uint32_t word_index, uint32_t bit);
