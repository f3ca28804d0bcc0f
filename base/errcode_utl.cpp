/*
 * Keeps one last-error record per thread, filled by ErrCode_Set (normally through ZQ_ERR). The
 * getters read it, and the builders format it as an "ErrCode:" location line and an "ErrInfo:"
 * message line, into a buffer, to stderr or through a caller's printf-like function. It also wraps
 * malloc, free and realloc; test builds can make one allocation fail or watch every allocation and
 * release. The warning line is printed here too.
 */
#include "base/errcode_utl.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Indexed by -code, so the 42 texts cover 0 down to -41.
static const char *const errcode_texts[42] = {
    "OK", "Error", "No such", "Already exist", "Bad ptr", "Can not open",
    "Wrong file", "Not support", "Out of range", "Time out", "No memroy",
    "Null param", "No resource", "Bad params", "No permit", "Full", "Empty",
    "Pause", "Stop", "Continue", "Not found", "Not complete", "Can not connect",
    "Conflict", "Too long", "Too small", "Bad request", "Try again",
    "Can not write", "Not ready", "Already processed", "Peer closed",
    "Not matched", "Verify failed", "Not init", "Ref not zero", "Busy",
    "Parse failed", "Reach max", "Stolen", "Quit app", "Force quit app",
};

static const char errcode_line_fmt[] = "ErrCode: %s(%d):%d \r\n";
static const char errcode_info_fmt[] = "ErrInfo: %s \r\n";

static thread_local errcode_info errcode_rec;

void ErrCode_Set(int32_t code, const char *info, const char *file, const char *func, uint32_t line)
{
    errcode_info *e = &errcode_rec;
    e->file = file;
    e->func = func;
    // Cleared first so a NULL info leaves the message empty; longer messages are cut at 255
    // characters.
    e->info[0] = 0;
    e->line = line;
    e->code = code;
    if (info) {
        size_t n = strnlen(info, sizeof(e->info) - 1);
        memcpy(e->info, info, n);
        e->info[n] = 0;
    }
    // Only nonzero codes print, and only when the thread enabled it.
    if ((e->flags & ERRCODE_FLAG_PRINT) && code != 0)
        ErrCode_Print();
}

const char *ErrCode_GetCodeName(int32_t code)
{
    if (code > 0 || code < ZQ_ERR_FORCE_QUIT_APP)
        return "";
    return errcode_texts[-code];
}

const char *ErrCode_GetFileName(void)
{
    return errcode_rec.file ? errcode_rec.file : "null";
}

uint32_t ErrCode_GetLine(void)
{
    return errcode_rec.line;
}

int32_t ErrCode_GetCode(void)
{
    return errcode_rec.code;
}

const char *ErrCode_GetInfo(void)
{
    // With no message the code's name stands in, so -11 alone gives "Null param".
    if (errcode_rec.info[0])
        return errcode_rec.info;
    return ErrCode_GetCodeName(errcode_rec.code);
}

char *ErrCode_Build(char *buf, int size)
{
    if (!buf || size <= 0)
        return buf;
    buf[0] = 0;
    int n = 0;
    // A line of 0 means no location (as after ErrCode_Clear), so the ErrCode line is left out.
    if (errcode_rec.line != 0) {
        n = snprintf(buf, (size_t)size, errcode_line_fmt, ErrCode_GetFileName(),
                     (int)errcode_rec.line, (int)errcode_rec.code);
        if (n < 0)
            n = 0;
        // When the location line fills buf, the message is not appended.
        if (n >= size)
            return buf;
    }
    const char *info = ErrCode_GetInfo();
    if (info[0])
        snprintf(buf + n, (size_t)(size - n), errcode_info_fmt, info);
    return buf;
}

void ErrCode_Print(void)
{
    if (errcode_rec.line != 0)
        fprintf(stderr, errcode_line_fmt, ErrCode_GetFileName(), (int)errcode_rec.line,
                (int)errcode_rec.code);
    ErrCode_PrintErrInfo();
}

void ErrCode_PrintErrInfo(void)
{
    const char *info = ErrCode_GetInfo();
    if (info[0])
        fprintf(stderr, errcode_info_fmt, info);
}

int ErrCode_Output(errcode_output_fn fn)
{
    if (!fn)
        return 0;
    // The result of this first call is not used; the info call's result is returned.
    if (errcode_rec.line != 0)
        fn(errcode_line_fmt, ErrCode_GetFileName(), (int)errcode_rec.line, (int)errcode_rec.code);
    const char *info = ErrCode_GetInfo();
    if (!info[0])
        return 0;
    return fn(errcode_info_fmt, info);
}

void ErrCode_EnablePrint(bool on)
{
    if (on)
        errcode_rec.flags |= ERRCODE_FLAG_PRINT;
    else
        errcode_rec.flags &= (uint8_t)~ERRCODE_FLAG_PRINT;
}

void ErrCode_Clear(void)
{
    // flags is kept, so the print setting survives a clear.
    errcode_rec.info[0] = 0;
    errcode_rec.file = nullptr;
    errcode_rec.func = nullptr;
    errcode_rec.line = 0;
    errcode_rec.code = 0;
}

#ifdef ZAV_TEST_HOOKS
// Allocations of this thread left before one fails; -1: none fails.
static thread_local long mem_fail_countdown = -1;

void MEM_TestFailAfter(long n)
{
    mem_fail_countdown = n;
}

// Called at every allocation and release of this thread, when set.
static thread_local void (*mem_watch_fn)(void *user);
static thread_local void *mem_watch_user;

void MEM_TestWatch(void (*fn)(void *user), void *user)
{
    mem_watch_fn = fn;
    mem_watch_user = user;
}
#endif

void *MEM_Malloc(size_t size, const char *file, int line)
{
#ifdef ZAV_TEST_HOOKS
    if (mem_watch_fn)
        mem_watch_fn(mem_watch_user);
    // The post-decrement lets exactly the counted allocation fail: n of 2 fails the third, and
    // with the count then at -1 none after it fails. The watch function has already run for the
    // failing call.
    if (mem_fail_countdown >= 0 && mem_fail_countdown-- == 0)
        return nullptr;
#endif
    return malloc(size);
}

void MEM_Free(void *ptr, const char *file, int line)
{
#ifdef ZAV_TEST_HOOKS
    if (mem_watch_fn)
        mem_watch_fn(mem_watch_user);
#endif
    free(ptr);
}

void *MEM_Realloc(void *ptr, int unused, size_t size)
{
    return realloc(ptr, size);
}

void ZQ_WarnAt(const char *file, int line, const char *fmt, ...)
{
    printf("\e[93mWarnning:%s(%d): \e[0m\r\n", file, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // puts adds the newline, ending the message with " \r\n".
    puts(" \r");
}
