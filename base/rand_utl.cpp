/*
 * Builds 32-bit random words from pairs of draws of the system generator, which is seeded from the
 * clock before main runs. From those words it derives bounded values without modulo bias, buffers
 * of random bytes and values that are never zero.
 */
#include "base/rand_utl.h"

#include <cstdlib>
#include <ctime>

__attribute__((constructor)) void _zq_rand_init(void)
{
    srand((unsigned)time(nullptr));
}

uint32_t RAND_Get(void)
{
    uint32_t lo = (uint32_t)rand() & 0xffff;
    uint32_t hi = (uint32_t)rand() & 0xffff;
    return lo | (hi << 16);
}

// Draws until the value falls below the largest multiple of n that fits in
// 32 bits, so every remainder is equally likely.
static uint32_t _rand_unbiased(uint32_t n)
{
    // For n 3: (4294967295 / 3) * 3 is 4294967295, so only that one value is drawn again.
    uint32_t limit = (UINT32_MAX / n) * n;
    uint32_t v;
    do {
        v = RAND_Get();
    } while (v >= limit);
    return v % n;
}

uint32_t RAND_GetUnder(uint32_t n)
{
    if (n <= 1)
        return 0;
    return _rand_unbiased(n);
}

uint32_t RAND_GetRange(uint32_t lo, uint32_t hi)
{
    if (hi < lo) {
        uint32_t t = lo;
        lo = hi;
        hi = t;
    }
    // This wraps to 0 only when lo is 0 and hi is UINT32_MAX.
    uint32_t n = hi - lo + 1;
    if (n == 0)
        return RAND_Get(); // the whole 32-bit range
    if (n == 1)
        return lo;
    return lo + _rand_unbiased(n);
}

void RAND_Fill(void *buf, uint32_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (uint32_t i = 0; i < len; i++)
        p[i] = (uint8_t)rand();
}

uint32_t RAND_GetNonZero(void)
{
    uint32_t v;
    do {
        v = RAND_Get();
    } while (v == 0);
    return v;
}

uint16_t RAND_GetNonZero16(void)
{
    uint16_t v;
    do {
        // Only the low 16 bits are kept, so a word whose low half is 0 is drawn again.
        v = (uint16_t)RAND_Get();
    } while (v == 0);
    return v;
}
