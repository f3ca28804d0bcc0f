// Random numbers over the system library's generator (seeded at start-up).
#pragma once

#include <cstdint>

// Start-up constructor: srand(time(NULL)).
void _zq_rand_init(void);

// Two draws: the first gives bits 0 to 15, the second bits 16 to 31.
uint32_t RAND_Get(void);
// A value in [0, n) without modulo bias; 0 for n 0 or 1, without drawing.
uint32_t RAND_GetUnder(uint32_t n);
// A value between lo and hi, both included, without modulo bias (the bounds
// may come in either order); lo, without drawing, when they are equal; a full
// random word for the whole 32-bit range.
uint32_t RAND_GetRange(uint32_t lo, uint32_t hi);
// Each byte gets the low 8 bits of its own draw.
void RAND_Fill(void *buf, uint32_t len);
uint32_t RAND_GetNonZero(void);
uint16_t RAND_GetNonZero16(void);
