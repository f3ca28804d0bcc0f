// Named, detached threads: a registry of the running threads sorted by name,
// listeners told when a thread starts and stops, queries by name and handle.
// Beside it the OS layer's thread entry points.
#pragma once

#include <cstdint>

#include "base/dll_utl.h"
#include "base/sys_utl.h"

#define THREAD_NAME_SIZE 32 // names keep at most 31 characters
#define THREAD_UD_SIZE 32

#define THREAD_EVENT_START 0
#define THREAD_EVENT_STOP 1

// The body of a named thread, called with the address of its user data.
typedef void (*thread_named_fn)(void *ud);

// One running thread; owned by the registry.
struct thread_named_rec {
    dll_node links; // in the registry's list; owner NULL once unlinked
    char name[THREAD_NAME_SIZE];
    uint8_t ud[THREAD_UD_SIZE];
    thread_named_fn fn;
    os_thread_t handle;
};

struct thread_info {
    char name[THREAD_NAME_SIZE];
    uint8_t ud[THREAD_UD_SIZE];
    thread_named_fn fn;
    os_thread_t handle;
};

typedef void (*thread_listener_fn)(uint32_t event, const thread_info *info);

// Owned by its user; registered until it unregisters.
struct thread_listener {
    dll_node links;
    thread_listener_fn fn;
};

// Starts a detached thread that runs fn with a copy of the 32 bytes at ud
// (zero when ud is NULL), under a name unique among the running threads
// (cut to 31 characters). attr, when given, points to two words for the OS
// layer. The handle, or 0: -10 no memory, -3 name in use, -1 the thread
// could not be created, -11 no name or body (each reported).
os_thread_t ThreadNamed_Create(const char *name, const uint32_t *attr, thread_named_fn fn, const void *ud);
// Listeners are called in registration order, with the registry's mutex
// released, with THREAD_EVENT_START on the new thread before its body runs
// and THREAD_EVENT_STOP after it returns. A listener may call the registry,
// start threads and wait for them, and may unregister itself or others; a
// listener removed during a walk is not called by it any more. -3 when
// already registered.
int ThreadNamed_RegListener(thread_listener *l);
// When it returns, no other thread is calling the listener and none will
// (called from inside a listener's call it does not wait for other threads).
void ThreadNamed_UnregListener(thread_listener *l);
// 0 and info filled, or -20 when no running thread matches.
int ThreadNamed_GetByName(const char *name, thread_info *info);
int ThreadNamed_GetByHandle(os_thread_t handle, thread_info *info);
void ThreadNamed_InitInfo(thread_info *info);
// The running thread whose name sorts next after info's name, into info;
// NULL after the last. From a zeroed info this walks all in name order.
thread_info *ThreadNamed_GetNext(thread_info *info);

// OS layer. ThreadCreate: a detached thread with default attributes, its
// handle or 0; the two words are not used on Linux. Pause and Resume send
// SIGSTOP and SIGCONT, which the system applies to the whole process.
os_thread_t OS_ThreadCreate(os_thread_fn fn, uint32_t word0, uint32_t word1, void *arg);
int OS_ThreadPause(os_thread_t t);
int OS_ThreadResume(os_thread_t t);
os_thread_t OS_ThreadSelf(void);
