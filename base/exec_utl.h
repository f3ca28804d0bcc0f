// Exec consoles: objects through which library code writes text to whatever
// client a program attaches. A console hands each chunk of text to its
// client's output function, gathers small writes in a 511-byte buffer, keeps
// four user slots, offers a control function and can pass on the messages of
// the message bus. Each thread has at most one current console; the text
// operations below write to it and do nothing when the thread has none.
//
// A console has no lock: bus messages are written from whichever thread
// posts them, so while a console listens to the bus its owner must not write
// to it from another thread at the same time. A console must not be deleted
// while another thread still has it as current.
#pragma once

#include <cstdint>

#include "base/buffer_utl.h"

struct exec_rec;
struct ic_slot;

// Receives each chunk as zero-terminated text.
typedef void (*exec_out_fn)(exec_rec *con, const char *text);
typedef intptr_t (*exec_ctrl_fn)(exec_rec *con);

#define EXEC_USER_SLOTS 4
#define EXEC_BUF_SIZE 511

struct exec_rec {
    exec_out_fn out_fn;
    exec_ctrl_fn ctrl_fn; // NULL allowed
    intptr_t user_slots[EXEC_USER_SLOTS];
    struct ic_slot *ic_slot; // the bus registration while listening, else NULL
    buffer_rec buf;       // capacity 511, its user bytes start with the console's address
};

// A new console, not current anywhere; NULL when memory is short.
exec_rec *EXEC_Create(exec_out_fn out_fn, exec_ctrl_fn ctrl_fn);
// Stops listening, drops pending text and frees the console; the calling
// thread's current console becomes NULL when it was this one. 0, or -11.
int EXEC_Delete(exec_rec *con);
// Slots 0 to 3; another index only prints a warning (get: 0).
void EXEC_SetUserData(exec_rec *con, int32_t index, intptr_t value);
intptr_t EXEC_GetUserData(exec_rec *con, int32_t index);

void EXEC_SetCurrent(exec_rec *con);
// The calling thread's current console becomes NULL when it is con.
void EXEC_ClearCurrent(exec_rec *con);
exec_rec *EXEC_GetCurrent(void);

// Text to the calling thread's current console; always 0.
int EXEC_OutString(const char *text);
// At most 1023 formatted characters; always 0.
int EXEC_OutInfo(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A hex dump, 16 bytes a line.
void EXEC_OutHex(const void *data, int32_t len);
// The calling thread's last error, after prefix when given.
void EXEC_OutErrCode(const char *prefix);
// Hands pending text to the client: 0 without a current console.
int EXEC_Flush(void);
// The current console's control function's result; 0 without either.
intptr_t EXEC_Ctrl(void);
// The current console starts passing on every bus message (with the text
// pending before it) at once: 0; -1 without a current console; -12 when the
// bus has no free slot. Asked again, it replaces its earlier registration.
int EXEC_TM(void);
// The current console stops listening: 0; -1 without a current console.
int EXEC_NoTM(void);
