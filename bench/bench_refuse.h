// How a benchmark ends when the work it times is refused: a time of work that
// failed is no figure, so the program stops there with the refusal and a
// non-zero exit instead of printing it.
#pragma once

#include <cstdio>
#include <cstdlib>

// Prints "PROGRAM: WHAT refused: WHY" on standard error (after what standard
// output holds so far) and exits with 1.
[[noreturn]] inline void bench_refuse(const char *program, const char *what, const char *why)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s refused: %s\n", program, what, why && *why ? why : "(no message)");
    exit(1);
}
