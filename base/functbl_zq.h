// The function table: a process-wide registry from a function's name to its
// address, an argument count and a help text, so that functions can be found
// and called by name with up to ten word-sized arguments.
#pragma once

#include <cstdint>

// Any function; a caller casts it back to the function's own type.
typedef void (*functbl_fn)(void);

#define FUNCTBL_ARGS_MAX 10

// Registers fn under name. The name and help pointers themselves are kept,
// not copies: the caller keeps both texts alive. A name registered twice
// stays twice, the older in front. A NULL help reads as "". 0; -10 when no
// node can be had; -11 when name or fn is NULL.
int FUNCTBL_Add(const char *name, functbl_fn fn, int32_t argc, const char *help);
// Removes the oldest registration of name; 0 always.
int FUNCTBL_Del(const char *name);
// The function of the oldest registration of name, or NULL. When given,
// *argc receives its argument count and help (help_size bytes) its help
// text, cut to fit and always terminated when help_size is not 0.
functbl_fn FUNCTBL_Find(const char *name, int32_t *argc, char *help, uint32_t help_size);
// Calls the function registered under name with the first argc of the words,
// as a function `int f(uint64_t, ...)` taking exactly argc 64-bit words, and
// returns its result. -1 (with a warning) when argc is above 10, -2 when the
// name is not registered.
int32_t FUNCTBL_Call(const char *name, uint32_t argc, uint64_t a0 = 0, uint64_t a1 = 0,
                     uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0,
                     uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0, uint64_t a9 = 0);
