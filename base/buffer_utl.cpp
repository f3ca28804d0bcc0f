/*
 * Gathers written bytes in a fixed-capacity block and hands them to the record's output function
 * in write order. BUFFER_Init zeroes a record, BUFFER_SetOutput gives it a sink and
 * BUFFER_AllocBuf or BUFFER_SetBuf gives it storage. Every writer goes through BUFFER_Write, which
 * drains pending bytes via _buffer_drain before a write that would fill the block, and passes
 * writes too large to hold straight to the sink. BUFFER_Flush sends what is left; BUFFER_FreeBuf
 * drops it.
 */
#include "base/buffer_utl.h"

#include <cstdarg>
#include <cstring>

#include "base/data2hex_utl.h"
#include "base/errcode_utl.h"
#include "base/sprintf_utl.h"

static const char ZQ_MOD[] = "buffer_utl";

#define BUFFER_HEX_CHUNK 512
#define BUFFER_PRINTF_MAX 1024

void BUFFER_Init(buffer_rec *r)
{
    if (r)
        memset(r, 0, sizeof(*r));
}

void BUFFER_SetOutput(buffer_rec *r, buffer_out_fn fn, const void *user)
{
    if (!r)
        return;
    r->out_fn = fn;
    // A NULL user leaves the record's current user bytes as they are.
    if (user)
        memcpy(r->user, user, sizeof(r->user));
}

// Takes the pending bytes out and hands them on.
static void _buffer_drain(buffer_rec *r)
{
    // len is cleared before the call, so the record shows nothing pending while out_fn runs; with
    // no out_fn the pending bytes are discarded.
    uint32_t n = r->len;
    r->len = 0;
    if (r->out_fn)
        r->out_fn(r->data, n, r->user);
}

int BUFFER_AllocBuf(buffer_rec *r, uint32_t size)
{
    if (!r)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // The spare byte must not wrap the block size round to 0.
    uint8_t *block = nullptr;
    if ((uint64_t)size + 1 <= (uint64_t)SIZE_MAX)
        block = static_cast<uint8_t *>(ZQ_MALLOC((size_t)size + 1));
    if (!block)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    // Pending bytes past the new capacity are cut off: 300 pending with size 256 keeps the first
    // 256.
    if (r->len > size)
        r->len = size;
    if (r->len)
        memcpy(block, r->data, r->len);
    if (r->flags & BUFFER_FLAG_OWNED)
        ZQ_FREE(r->data);
    r->data = block;
    r->size = size;
    r->flags |= BUFFER_FLAG_OWNED;
    return 0;
}

void BUFFER_SetBuf(buffer_rec *r, uint8_t *data, uint32_t size)
{
    if (!r)
        return;
    if (r->flags & BUFFER_FLAG_OWNED) {
        ZQ_FREE(r->data);
        r->flags &= (uint8_t)~BUFFER_FLAG_OWNED;
    }
    r->data = data;
    // With capacity 0 no write is held: each one, even of zero bytes, goes to the output function,
    // if any.
    r->size = data ? size : 0;
    if (r->len > r->size)
        r->len = r->size;
}

void BUFFER_FreeBuf(buffer_rec *r)
{
    if (!r || !(r->flags & BUFFER_FLAG_OWNED))
        return;
    ZQ_FREE(r->data);
    r->data = nullptr;
    r->flags &= (uint8_t)~BUFFER_FLAG_OWNED;
    r->size = 0;
    r->len = 0;
}

int BUFFER_Write(buffer_rec *r, const void *src, uint32_t n)
{
    if (!r)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    if (!src && n)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // The sum is taken in 64 bits so it cannot wrap. With size 256 and 200 pending, a 56-byte
    // write sums to 256, so the 200 go out first and the 56 are then held; after each write len
    // stays below size, so data + len stays inside the block.
    if (r->len && (uint64_t)r->len + n >= r->size)
        _buffer_drain(r);
    if (n < r->size) {
        if (n)
            memcpy(r->data + r->len, src, n);
        r->len += n;
    } else if (r->out_fn) {
        r->out_fn(static_cast<const uint8_t *>(src), n, r->user);
    }
    return 0;
}

int BUFFER_WriteString(buffer_rec *r, const char *str)
{
    return BUFFER_Write(r, str, str ? (uint32_t)strlen(str) : 0);
}

int BUFFER_WriteLine(buffer_rec *r, const void *src, int32_t n)
{
    if (n > 0) {
        int rc = BUFFER_Write(r, src, (uint32_t)n);
        if (rc != 0)
            return rc;
    }
    return BUFFER_Write(r, "\n", 1);
}

int BUFFER_WriteStringLine(buffer_rec *r, const char *str)
{
    return BUFFER_WriteLine(r, str, str ? (int32_t)strlen(str) : 0);
}

void BUFFER_WriteHex(buffer_rec *r, const void *src, int32_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    char hex[2 * BUFFER_HEX_CHUNK + 1];
    for (int32_t off = 0; off < n; off += BUFFER_HEX_CHUNK) {
        // Each chunk is at most 512 input bytes, 1024 digits plus the terminator in hex; an n of
        // zero or below writes nothing.
        uint32_t chunk = (uint32_t)(n - off < BUFFER_HEX_CHUNK ? n - off : BUFFER_HEX_CHUNK);
        if (!DH_Data2HexString(p + off, chunk, hex))
            return;
        if (BUFFER_Write(r, hex, 2 * chunk) != 0)
            return;
    }
}

int BUFFER_Printf(buffer_rec *r, const char *fmt, ...)
{
    if (!r)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    if (!fmt)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    char text[BUFFER_PRINTF_MAX];
    va_list ap;
    va_start(ap, fmt);
    ZQ_Vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return BUFFER_Write(r, text, (uint32_t)strlen(text));
}

int BUFFER_Flush(buffer_rec *r)
{
    if (!r)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    if (r->len)
        _buffer_drain(r);
    return 0;
}
