#include "base/vbuf_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>

#include "base/errcode_utl.h"
#include "base/file_utl.h"

static const char ZQ_MOD[] = "vbuf_file";

// The whole open file into b, replacing its data. The data read so far stay
// in b after a short read.
int VBUF_ReadFP(FILE *fp, vbuf *b)
{
    if (!fp || !b)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // a directory opens as a stream too, with a meaningless size
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode))
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    int64_t size = FILE_GetFpSize(fp);
    if (size < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    b->data_size = 0;
    b->data_offset = 0;
    if ((uint64_t)size > b->buf_size) {
        uint8_t *nb = nullptr;
        if ((uint64_t)size <= (uint64_t)SIZE_MAX)
            nb = (uint8_t *)ZQ_MALLOC((size_t)size);
        if (!nb) {
            ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, ZQ_MOD, "_vbuf_expand_to", __LINE__);
            return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
        }
        ZQ_FREE(b->buf);
        b->buf = nb;
        b->buf_size = (uint64_t)size;
    }
    size_t got = size ? fread(b->buf, 1, (size_t)size, fp) : 0;
    b->data_size = got;
    if (got != (size_t)size)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    return 0;
}

int VBUF_ReadFile(const char *path, vbuf *b)
{
    FILE *fp = FILE_Open(path, 0, "rb");
    if (!fp)
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    int r = VBUF_ReadFP(fp, b);
    FILE_Close(fp);
    return r;
}

int VBUF_WriteFile(const char *path, const vbuf *b)
{
    if (!b)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // the file writer takes an int length: larger data are refused, not cut
    if (b->data_size > (uint64_t)INT_MAX)
        return ZQ_ERR(ZQ_ERR_TOO_LONG, "Buffer too large to write");
    const uint8_t *data = b->buf ? b->buf + b->data_offset : nullptr;
    return FILE_WriteFile(path, data, (int)b->data_size);
}
