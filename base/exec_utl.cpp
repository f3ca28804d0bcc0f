#include "base/exec_utl.h"

#include <cstdarg>
#include <cstring>
#include <functional>

#include "base/errcode_utl.h"
#include "base/ic_zq.h"
#include "base/mem_utl.h"
#include "base/sprintf_utl.h"

static const char ZQ_MOD[] = "exec_utl";

#define EXEC_TEXT_MAX 1024

static thread_local exec_rec *exec_current = nullptr;

// The console whose address starts a block of user bytes.
static exec_rec *_exec_of(const void *user)
{
    exec_rec *con;
    memcpy(&con, user, sizeof(con));
    return con;
}

static bool _exec_in_block(const buffer_rec *b, const uint8_t *p)
{
    std::less_equal<const uint8_t *> le;
    return b->data && le(b->data, p) && le(p, b->data + b->size);
}

// The output function of every console's buffer. A chunk from the buffer's
// own block is terminated in place, in the spare byte after the capacity; a
// chunk that bypassed the buffer is the writer's memory, never written to, so
// it is handed on through a terminated copy.
static void _exec_buf_out(const uint8_t *data, uint32_t len, void *user)
{
    exec_rec *con = _exec_of(user);
    if (!con || !con->out_fn)
        return;
    if (_exec_in_block(&con->buf, data) && len <= con->buf.size - (uint32_t)(data - con->buf.data)) {
        con->buf.data[data - con->buf.data + len] = 0;
        con->out_fn(con, reinterpret_cast<const char *>(data));
        return;
    }
    char *copy = static_cast<char *>(ZQ_MALLOC((size_t)len + 1));
    if (copy) {
        memcpy(copy, data, len);
        copy[len] = 0;
        con->out_fn(con, copy);
        ZQ_FREE(copy);
        return;
    }
    // No memory for a copy: the text goes out in pieces instead.
    char piece[EXEC_BUF_SIZE + 1];
    for (uint32_t off = 0; off < len; off += EXEC_BUF_SIZE) {
        uint32_t n = len - off < EXEC_BUF_SIZE ? len - off : EXEC_BUF_SIZE;
        memcpy(piece, data + off, n);
        piece[n] = 0;
        con->out_fn(con, piece);
    }
}

exec_rec *EXEC_Create(exec_out_fn out_fn, exec_ctrl_fn ctrl_fn)
{
    exec_rec *con = static_cast<exec_rec *>(ZQ_MALLOC(sizeof(exec_rec)));
    if (!con)
        return nullptr;
    memset(con, 0, sizeof(*con));
    uint8_t user[BUFFER_USER_BYTES] = {};
    memcpy(user, &con, sizeof(con));
    BUFFER_Init(&con->buf);
    BUFFER_SetOutput(&con->buf, _exec_buf_out, user);
    if (BUFFER_AllocBuf(&con->buf, EXEC_BUF_SIZE) != 0) {
        ZQ_FREE(con); // the -10 stays the thread's last error
        return nullptr;
    }
    con->out_fn = out_fn;
    con->ctrl_fn = ctrl_fn;
    return con;
}

// Ends the console's bus registration, if it has one.
static void _exec_ic_unreg(exec_rec *con)
{
    if (con->ic_slot) {
        IC_UnReg(con->ic_slot);
        con->ic_slot = nullptr;
    }
}

int EXEC_Delete(exec_rec *con)
{
    if (!con)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    if (exec_current == con)
        exec_current = nullptr;
    _exec_ic_unreg(con);
    BUFFER_FreeBuf(&con->buf); // pending text is dropped
    ZQ_FREE(con);
    return 0;
}

void EXEC_SetUserData(exec_rec *con, int32_t index, intptr_t value)
{
    if (!con)
        return;
    if (index < 0 || index >= EXEC_USER_SLOTS) {
        ZQ_Warn("Out of range");
        return;
    }
    con->user_slots[index] = value;
}

intptr_t EXEC_GetUserData(exec_rec *con, int32_t index)
{
    if (!con)
        return 0;
    if (index < 0 || index >= EXEC_USER_SLOTS) {
        ZQ_Warn("Out of range");
        return 0;
    }
    return con->user_slots[index];
}

void EXEC_SetCurrent(exec_rec *con)
{
    exec_current = con;
}

void EXEC_ClearCurrent(exec_rec *con)
{
    if (exec_current == con)
        exec_current = nullptr;
}

exec_rec *EXEC_GetCurrent(void)
{
    return exec_current;
}

int EXEC_OutString(const char *text)
{
    if (exec_current && text)
        BUFFER_Write(&exec_current->buf, text, (uint32_t)strlen(text));
    return 0;
}

int EXEC_OutInfo(const char *fmt, ...)
{
    if (!exec_current || !fmt)
        return 0;
    char text[EXEC_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    ZQ_Vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return EXEC_OutString(text);
}

static void _exec_hex_line_out(const char *line)
{
    EXEC_OutString(line);
}

void EXEC_OutHex(const void *data, int32_t len)
{
    if (!data)
        return;
    MEM_PrintHex(data, len, _exec_hex_line_out);
}

void EXEC_OutErrCode(const char *prefix)
{
    char lines[EXEC_TEXT_MAX];
    ErrCode_Build(lines, sizeof(lines));
    if (prefix)
        EXEC_OutInfo("%s %s \r\n", prefix, lines);
    else
        EXEC_OutInfo("%s \r\n", lines);
}

int EXEC_Flush(void)
{
    if (!exec_current)
        return 0;
    return BUFFER_Flush(&exec_current->buf);
}

intptr_t EXEC_Ctrl(void)
{
    if (!exec_current || !exec_current->ctrl_fn)
        return 0;
    return exec_current->ctrl_fn(exec_current);
}

// Bus messages reach the client at once, after the text pending before them.
static void _exec_ic_listener(const char *message, void *user)
{
    exec_rec *con = _exec_of(user);
    BUFFER_Write(&con->buf, message, (uint32_t)strlen(message));
    BUFFER_Flush(&con->buf);
}

int EXEC_TM(void)
{
    exec_rec *con = exec_current;
    if (!con)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    // A second call replaces the registration, so no slot outlives the console.
    _exec_ic_unreg(con);
    uint8_t user[IC_USER_BYTES] = {};
    memcpy(user, &con, sizeof(con));
    con->ic_slot = IC_Reg(_exec_ic_listener, user, IC_LEVEL_ALL);
    if (!con->ic_slot)
        return ZQ_ERR(ZQ_ERR_NO_RESOURCE, nullptr);
    return 0;
}

int EXEC_NoTM(void)
{
    exec_rec *con = exec_current;
    if (!con)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    _exec_ic_unreg(con);
    return 0;
}
