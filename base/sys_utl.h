// The base library's door to the operating system: a generic OS interface
// (processes, thread names, process and thread identity, calendar time) and
// a system-service interface (the executable's own path, service units, the
// open-file limit). Each generic operation forwards to its Linux
// implementation. Nothing here records a last-error entry: failures are the
// results each function names.
#pragma once

#include <cstdint>
#include <ctime>

// Thread handles are the system library's pthread_t, as wide as a pointer.
typedef uintptr_t os_thread_t;
typedef void *(*os_thread_fn)(void *arg);

// Starts the program in a child process with the vector path, then the
// blank-separated words of args (split in place, so args must be writable;
// NULL or "" gives no words; at most 120 words are passed, the rest is
// dropped). The parent does not wait. Returns the child's process id, the
// negative result of a failed fork, or -13 for a NULL path. A program that
// cannot be executed ends the child with status 1.
int OS_SpawnProgram(const char *path, char *args);
// Operations this platform does not have: -13 when arg is 0, else -7.
int OS_Unsupported1(uintptr_t arg);
int OS_Unsupported2(uintptr_t arg);
int OS_Nop(void);
// 1 when the process-status program lists the process, else 0.
int OS_IsPidAlive(int32_t pid);
// 1 when a line of the process list (header and lines naming grep left out)
// contains name; that line is printed followed by "\r\n". 0 when none does,
// for a NULL or empty name, or when the list cannot be read.
int OS_IsProgramAlive(const char *name);
// Names the calling thread (the system keeps at most 15 characters); 0.
int OS_SetThreadName(const char *name);
int OS_GetPid(void);
// The calling thread's handle (pthread_self), not the kernel's thread id.
os_thread_t OS_GetTid(void);
// The seconds as UTC or local calendar time in *out; out, or NULL when the
// conversion fails (including seconds the system's time_t cannot hold).
struct tm *OS_GmTime(int64_t secs, struct tm *out);
struct tm *OS_LocalTime(int64_t secs, struct tm *out);

int _os_linux_SpawnProgram(const char *path, char *args);
int _os_linux_Unsupported1(uintptr_t arg);
int _os_linux_Unsupported2(uintptr_t arg);
int _os_linux_Nop(void);
int _os_linux_IsPidAlive(int32_t pid);
int _os_linux_IsProgramAlive(const char *name);
int _os_linux_SetThreadName(const char *name);
int _os_linux_GetPid(void);
os_thread_t _os_linux_GetTid(void);

// Threads of the named-thread registry. ThreadCreate starts a detached
// thread with default attributes: its handle, or 0 when creation fails.
// Pause and Resume send SIGSTOP and SIGCONT through pthread_kill; the system
// applies both to the whole process, not to the one thread.
os_thread_t _os_linux_ThreadCreate(os_thread_fn fn, void *arg);
int _os_linux_ThreadPause(os_thread_t t);
int _os_linux_ThreadResume(os_thread_t t);
os_thread_t _os_linux_ThreadSelf(void);

int SYS_Nop1(void);
int SYS_Nop2(void);
void *SYS_PassThrough(void *p);
// The target of /proc/self/exe (at most 511 bytes), kept in a module buffer
// the caller must not write; NULL while the link cannot be read (each call
// tries again until it could).
const char *SYS_GetSelfFilePath(void);
// That path cut before its last '/' ("" for the root directory); read once:
// when the link cannot be read the directory is "" for good. Never NULL.
const char *SYS_GetSelfFileDir(void);
// Installs (enable's low byte non-zero) or removes the service unit
// /etc/systemd/system/<name>.service and has the service manager's control
// program (systemctl, found through PATH and started without a shell) enable
// or disable it. -1 before anything is written or run when the name is not a
// plain unit name or too long for the unit path, or exe or dir is NULL or
// holds a line break; -1 when the unit file cannot be created; otherwise the
// command's wait status as system() gives it (removal: ORed with -1 when the
// unit file exists and cannot be removed).
int SYS_SetService(const char *name, const char *exe, const char *dir, uint32_t enable);
// SYS_SetService for the running executable and its directory; -1 for an
// empty name or when the executable's path cannot be read (with a warning).
int SYS_SetSelfStart(const char *name, uint32_t enable);
// Runs "ulimit -n <count>" in a shell (so the limit holds in that shell
// only); the command's status.
int SYS_SetMaxOpenFiles(uint32_t count);

int _os_linux_SetService(const char *name, const char *exe, const char *dir, uint32_t enable);
const char *_os_linux_GetSelfFilePath(void);
const char *_os_linux_GetSelfFileDir(void);
int _os_linux_SetMaxOpenFiles(uint32_t count);
