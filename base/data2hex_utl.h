// Conversion between bytes and hexadecimal text.
#pragma once

#include <cstdint>

// out gets 2 * len lower-case digits, high nibble first, no terminator.
// 0, or -11 when data or out is NULL.
int DH_Data2Hex(const void *data, uint32_t len, char *out);
// DH_Data2Hex plus a terminating zero at out[2 * len]; out, or NULL on failure.
char *DH_Data2HexString(const void *data, uint32_t len, char *out);
// The value of one hexadecimal digit of either case, or -1.
int DH_HexDigitValue(char c);
// len / 2 bytes from the digit pairs of hex (an odd last digit is ignored).
// 0; -1 at the first character that is not a hex digit (the bytes before it
// stay written); -11 when hex or out is NULL.
int DH_Hex2Data(const char *hex, uint32_t len, void *out);
// DH_Hex2Data over the whole zero-terminated text.
int DH_HexString2Data(const char *hex, void *out);
// The digit pairs of hex[0, len) without any test of the digits; a last odd
// digit is ignored. Always 0.
int DH_Hex2DataNoCheck(const char *hex, void *out, int32_t len);
