/*
 * Converts bytes to lower-case hexadecimal text and back. The string forms wrap the length-based
 * ones; DH_Hex2Data checks each digit through DH_HexDigitValue, while DH_Hex2DataNoCheck takes
 * every character as a digit.
 */
#include "base/data2hex_utl.h"

#include <cctype>
#include <cstring>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "data2hex_utl";

static const char dh_digits[] = "0123456789abcdef";

int DH_Data2Hex(const void *data, uint32_t len, char *out)
{
    if (!data || !out)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint32_t i = 0; i < len; i++) {
        // High nibble first: 0xA7 becomes 'a' then '7'.
        out[2 * (size_t)i] = dh_digits[p[i] >> 4];
        out[2 * (size_t)i + 1] = dh_digits[p[i] & 0x0f];
    }
    return 0;
}

char *DH_Data2HexString(const void *data, uint32_t len, char *out)
{
    if (DH_Data2Hex(data, len, out) != 0)
        return nullptr;
    // out must therefore hold 2 * len + 1 characters.
    out[2 * (size_t)len] = 0;
    return out;
}

int DH_HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int DH_Hex2Data(const char *hex, uint32_t len, void *out)
{
    if (!hex || !out)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    uint8_t *o = static_cast<uint8_t *>(out);
    // i + 1 < len stops before an unpaired last digit: len 5 reads the pairs at 0 and 2 and writes
    // 2 bytes.
    for (uint32_t i = 0; i + 1 < len; i += 2) {
        int hi = DH_HexDigitValue(hex[i]);
        int lo = DH_HexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
        o[i / 2] = (uint8_t)(hi * 16 + lo);
    }
    return 0;
}

int DH_HexString2Data(const char *hex, void *out)
{
    if (!hex)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    return DH_Hex2Data(hex, (uint32_t)strlen(hex), out);
}

// The unchecked digit value: c - '0' below ':' and c - 'A' + 10 otherwise, on
// the upper-cased character.
static int _dh_nocheck_value(char c)
{
    int u = toupper((unsigned char)c);
    // After upper-casing, 'f' is 70 and gives 15, and '7' is 55 and gives 7.
    return u < 58 ? u - 48 : u - 55;
}

int DH_Hex2DataNoCheck(const char *hex, void *out, int32_t len)
{
    uint8_t *o = static_cast<uint8_t *>(out);
    // Only whole pairs inside [0, len) are read.
    for (int32_t i = 0; i + 1 < len; i += 2)
        o[i / 2] = (uint8_t)(_dh_nocheck_value(hex[i]) * 16 + _dh_nocheck_value(hex[i + 1]));
    return 0;
}
