// Error codes, the per-thread last-error record, allocation wrappers and the
// warning line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
    ZQ_ERR_OK = 0,
    ZQ_ERR_FAIL = -1,
    ZQ_ERR_NO_SUCH = -2,
    ZQ_ERR_ALREADY_EXIST = -3,
    ZQ_ERR_BAD_PTR = -4,
    ZQ_ERR_CAN_NOT_OPEN = -5,
    ZQ_ERR_WRONG_FILE = -6,
    ZQ_ERR_NOT_SUPPORT = -7,
    ZQ_ERR_OUT_OF_RANGE = -8,
    ZQ_ERR_TIME_OUT = -9,
    ZQ_ERR_NO_MEMORY = -10,
    ZQ_ERR_NULL_PARAM = -11,
    ZQ_ERR_NO_RESOURCE = -12,
    ZQ_ERR_BAD_PARAM = -13,
    ZQ_ERR_NO_PERMIT = -14,
    ZQ_ERR_FULL = -15,
    ZQ_ERR_EMPTY = -16,
    ZQ_ERR_PAUSE = -17,
    ZQ_ERR_STOP = -18,
    ZQ_ERR_CONTINUE = -19,
    ZQ_ERR_NOT_FOUND = -20,
    ZQ_ERR_NOT_COMPLETE = -21,
    ZQ_ERR_CAN_NOT_CONNECT = -22,
    ZQ_ERR_CONFLICT = -23,
    ZQ_ERR_TOO_LONG = -24,
    ZQ_ERR_TOO_SMALL = -25,
    ZQ_ERR_BAD_REQUEST = -26,
    ZQ_ERR_TRY_AGAIN = -27,
    ZQ_ERR_CAN_NOT_WRITE = -28,
    ZQ_ERR_NOT_READY = -29,
    ZQ_ERR_ALREADY_PROCESSED = -30,
    ZQ_ERR_PEER_CLOSED = -31,
    ZQ_ERR_NOT_MATCHED = -32,
    ZQ_ERR_VERIFY_FAILED = -33,
    ZQ_ERR_NOT_INIT = -34,
    ZQ_ERR_REF_NOT_ZERO = -35,
    ZQ_ERR_BUSY = -36,
    ZQ_ERR_PARSE_FAILED = -37,
    ZQ_ERR_REACH_MAX = -38,
    ZQ_ERR_STOLEN = -39,
    ZQ_ERR_QUIT_APP = -40,
    ZQ_ERR_FORCE_QUIT_APP = -41,
};

// The last-error record; one per thread, zero at thread start.
struct errcode_info {
    const char *file;   // source-file name, kept by pointer
    const char *func;   // function name, kept by pointer
    char info[256];     // message, at most 255 characters
    uint32_t line;
    int32_t code;
    uint8_t flags;      // bit 0: print every error when it is recorded
};

#define ERRCODE_FLAG_PRINT 0x01

void ErrCode_Set(int32_t code, const char *info, const char *file, const char *func, uint32_t line);
const char *ErrCode_GetCodeName(int32_t code);
const char *ErrCode_GetFileName(void);
uint32_t ErrCode_GetLine(void);
int32_t ErrCode_GetCode(void);
const char *ErrCode_GetInfo(void);
char *ErrCode_Build(char *buf, int size);
void ErrCode_Print(void);
void ErrCode_PrintErrInfo(void);
typedef int (*errcode_output_fn)(const char *fmt, ...);
int ErrCode_Output(errcode_output_fn fn);
void ErrCode_EnablePrint(bool on);
void ErrCode_Clear(void);

// Each source file names itself once for its reports:
//   static const char ZQ_MOD[] = "file_utl";
// ZQ_ERR(code, msg) records the failure with that name, the function and the
// line, and yields the code, so a failing step reads `return ZQ_ERR(-13, "...")`.
#define ZQ_ERR(code, msg) (ErrCode_Set((code), (msg), ZQ_MOD, __func__, __LINE__), (code))

void *MEM_Malloc(size_t size, const char *file, int line);
void MEM_Free(void *ptr, const char *file, int line);
void *MEM_Realloc(void *ptr, int unused, size_t size);

#ifdef ZAV_TEST_HOOKS
// Test builds: the n-th following MEM_Malloc of the calling thread (from 0)
// returns NULL; -1 turns this off.
void MEM_TestFailAfter(long n);
// Test builds: fn(user) is called at the start of every MEM_Malloc and
// MEM_Free of the calling thread; NULL turns this off.
void MEM_TestWatch(void (*fn)(void *user), void *user);
#endif

#define ZQ_MALLOC(size) MEM_Malloc((size), ZQ_MOD, __LINE__)
#define ZQ_FREE(ptr) MEM_Free((ptr), ZQ_MOD, __LINE__)

// The yellow warning line: a header with the place, the message, " \r\n".
void ZQ_WarnAt(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define ZQ_Warn(...) ZQ_WarnAt(ZQ_MOD, __LINE__, __VA_ARGS__)
