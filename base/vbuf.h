// Growable byte buffer: an owned heap block with a data window inside it.
//
// The append and the grow step are inline and report under the source-file
// name of the module that calls them: the macros pass the caller's ZQ_MOD.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/errcode_utl.h"

// bit 0 of vbuf.flags: grow by doubling instead of to the exact size needed
#define VBUF_FLAG_DOUBLE 0x01u

struct vbuf {
    uint64_t buf_size;     // capacity of the block
    uint64_t data_size;    // bytes of data
    uint64_t data_offset;  // offset of the first data byte in the block
    uint32_t flags;        // VBUF_FLAG_DOUBLE
    uint8_t *buf;          // the block (MEM_Malloc), NULL when none
};

// The capacity a buffer needing n bytes grows to: n itself, or with the
// doubling flag max(buf_size, 1) doubled until it holds n. 0 when the result
// cannot be a block size of this build; a doubling that would pass the
// largest block size settles for n.
static inline uint64_t _vbuf_grow_size(const vbuf *b, uint64_t n)
{
    if (n > (uint64_t)SIZE_MAX)
        return 0;
    if (!(b->flags & VBUF_FLAG_DOUBLE))
        return n;
    uint64_t cap = b->buf_size ? b->buf_size : 1;
    while (cap < n) {
        if (cap > (uint64_t)SIZE_MAX / 2)
            return n;
        cap *= 2;
    }
    return cap;
}

// Moves the data into a new block of cap bytes (cap >= data_size + len),
// followed by len bytes from src, which may lie in the old block; the old
// block is freed only after both copies. -10 recorded under func when the
// block cannot be taken, the buffer unchanged.
static inline int _vbuf_rebuild(vbuf *b, uint64_t cap, const void *src, uint32_t len,
                                const char *mod, const char *func, int line)
{
    uint8_t *nb = cap ? (uint8_t *)MEM_Malloc((size_t)cap, mod, line) : nullptr;
    if (!nb) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, mod, func, (uint32_t)line);
        return ZQ_ERR_NO_MEMORY;
    }
    if (b->data_size)
        memcpy(nb, b->buf + b->data_offset, (size_t)b->data_size);
    if (len)
        memcpy(nb + b->data_size, src, len);
    MEM_Free(b->buf, mod, line);
    b->buf = nb;
    b->buf_size = cap;
    b->data_offset = 0;
    b->data_size += len;
    return 0;
}

// The grow step: makes the capacity at least size by the growth rule.
static inline int _vbuf_expand_to_at(vbuf *b, uint64_t size, const char *mod, int line)
{
    if (size <= b->buf_size)
        return 0;
    uint64_t cap = _vbuf_grow_size(b, size);
    if (!cap) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, mod, "_vbuf_expand_to", (uint32_t)line);
        return ZQ_ERR_NO_MEMORY;
    }
    return _vbuf_rebuild(b, cap, nullptr, 0, mod, "_vbuf_expand_to", line);
}

// Appends len bytes from data. data may point into the buffer's own block.
static inline int _vbuf_cpy_buf_at(vbuf *b, const void *data, uint32_t len, const char *mod,
                                   int line)
{
    if (!len || !data)
        return 0;
    const uint8_t *src = (const uint8_t *)data;
    // a source inside the block moves with the data or dies with the block
    bool inside = b->buf && src >= b->buf && src < b->buf + b->buf_size;

    if (b->data_size == 0) {
        if (b->buf_size < len) {
            uint8_t *nb = (uint8_t *)MEM_Malloc(len, mod, line);
            if (!nb) {
                ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, mod, "VBUF_CpyBuf", (uint32_t)line);
                return ZQ_ERR_NO_MEMORY;
            }
            memcpy(nb, src, len);
            MEM_Free(b->buf, mod, line);
            b->buf = nb;
            b->buf_size = len;
        } else {
            memmove(b->buf, src, len);
        }
        b->data_size = len;
        b->data_offset = 0;
        return 0;
    }

    if (b->data_size > (uint64_t)SIZE_MAX - len) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, mod, "_vbuf_expand_to", (uint32_t)line);
        return ZQ_ERR_NO_MEMORY;
    }
    uint64_t room = b->buf_size - b->data_offset - b->data_size;
    if (room >= len) {
        memmove(b->buf + b->data_offset + b->data_size, src, len);
        b->data_size += len;
        return 0;
    }

    // compacting in place keeps a source that lies within the data (it moves
    // with them) but would overwrite one elsewhere in the block: such a source
    // is copied into a new block of the same capacity instead
    uint64_t need = b->data_size + len;
    const uint8_t *win = b->buf + b->data_offset;
    bool in_data = inside && src >= win && src + len <= win + b->data_size;
    if (need <= b->buf_size && (!inside || in_data)) {
        memmove(b->buf, win, (size_t)b->data_size);
        if (in_data)
            src -= b->data_offset;
        b->data_offset = 0;
        memmove(b->buf + b->data_size, src, len);
        b->data_size += len;
        return 0;
    }
    uint64_t cap = need <= b->buf_size ? b->buf_size : _vbuf_grow_size(b, need);
    if (!cap) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, mod, "_vbuf_expand_to", (uint32_t)line);
        return ZQ_ERR_NO_MEMORY;
    }
    return _vbuf_rebuild(b, cap, src, len, mod, "_vbuf_expand_to", line);
}

#define VBUF_CpyBuf(b, data, len) _vbuf_cpy_buf_at((b), (data), (len), ZQ_MOD, __LINE__)
#define _vbuf_expand_to(b, size) _vbuf_expand_to_at((b), (size), ZQ_MOD, __LINE__)

// Frees the block and zeroes every field.
static inline void VBUF_Release(vbuf *b)
{
    if (b->buf)
        MEM_Free(b->buf, "vbuf", __LINE__);
    memset(b, 0, sizeof(*b));
}

// Moves the data to the start of the block.
static inline void VBUF_MoveToStart(vbuf *b)
{
    if (b->data_offset) {
        memmove(b->buf, b->buf + b->data_offset, (size_t)b->data_size);
        b->data_offset = 0;
    }
}
