#include "base/sys_utl.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/errcode_utl.h"
#include "base/txt_utl.h"

static const char ZQ_MOD[] = "sys_utl";

static_assert(sizeof(pthread_t) == sizeof(os_thread_t), "thread handles are pointer-sized");

#define SYS_PATH_SIZE 512
#define SYS_MAX_ARGS 120
#define SYS_UNIT_DIR "/etc/systemd/system/"

// ---- generic OS interface ----

int OS_SpawnProgram(const char *path, char *args) { return _os_linux_SpawnProgram(path, args); }
int OS_Unsupported1(uintptr_t arg) { return _os_linux_Unsupported1(arg); }
int OS_Unsupported2(uintptr_t arg) { return _os_linux_Unsupported2(arg); }
int OS_Nop(void) { return _os_linux_Nop(); }
int OS_IsPidAlive(int32_t pid) { return _os_linux_IsPidAlive(pid); }
int OS_IsProgramAlive(const char *name) { return _os_linux_IsProgramAlive(name); }
int OS_SetThreadName(const char *name) { return _os_linux_SetThreadName(name); }
int OS_GetPid(void) { return _os_linux_GetPid(); }
os_thread_t OS_GetTid(void) { return _os_linux_GetTid(); }

// time_t may be narrower than 64 bits (32-bit builds without 64-bit time);
// seconds it cannot hold are refused rather than wrapped.
static bool _os_to_time_t(int64_t secs, time_t *t)
{
    *t = (time_t)secs;
    return (int64_t)*t == secs;
}

struct tm *OS_GmTime(int64_t secs, struct tm *out)
{
    time_t t;
    if (!out || !_os_to_time_t(secs, &t))
        return nullptr;
    return gmtime_r(&t, out);
}

struct tm *OS_LocalTime(int64_t secs, struct tm *out)
{
    time_t t;
    if (!out || !_os_to_time_t(secs, &t))
        return nullptr;
    return localtime_r(&t, out);
}

int _os_linux_SpawnProgram(const char *path, char *args)
{
    if (!path)
        return ZQ_ERR_BAD_PARAM;
    // One slot more than is passed on, so that the last word kept is cut off
    // from the rest of the text; then the terminating NULL.
    char *argv[1 + SYS_MAX_ARGS + 2];
    argv[0] = const_cast<char *>(path);
    uint32_t n = args ? TXT_StrToToken(args, " ", argv + 1, SYS_MAX_ARGS + 1) : 0;
    if (n > SYS_MAX_ARGS)
        n = SYS_MAX_ARGS;
    argv[1 + n] = nullptr;
    pid_t pid = fork();
    if (pid == 0) {
        execv(path, argv);
        // _exit: the parent's unflushed stdio buffers must not be written
        // a second time by the child.
        _exit(1);
    }
    return pid;
}

int _os_linux_Unsupported1(uintptr_t arg) { return arg ? ZQ_ERR_NOT_SUPPORT : ZQ_ERR_BAD_PARAM; }
int _os_linux_Unsupported2(uintptr_t arg) { return arg ? ZQ_ERR_NOT_SUPPORT : ZQ_ERR_BAD_PARAM; }
int _os_linux_Nop(void) { return 0; }

int _os_linux_IsPidAlive(int32_t pid)
{
    // Without its header line the status program prints something only
    // for a process that exists.
    char cmd[128];
    snprintf(cmd, sizeof cmd, "ps -o pid= -p %d 2>/dev/null", (int)pid);
    FILE *f = popen(cmd, "r");
    if (!f)
        return 0;
    char line[512];
    int alive = fgets(line, sizeof line, f) != nullptr;
    pclose(f);
    return alive;
}

// The header line of the process list names its columns, PID first.
static bool _os_is_ps_header(const char *line)
{
    while (*line == ' ' || *line == '\t')
        line++;
    return strncmp(line, "PID", 3) == 0 && (line[3] == ' ' || line[3] == '\t');
}

int _os_linux_IsProgramAlive(const char *name)
{
    if (!name || !*name)
        return 0;
    // The list is filtered here, so the name never reaches a shell.
    FILE *f = popen("ps -e 2>/dev/null", "r");
    if (!f)
        return 0;
    char line[512];
    int found = 0;
    bool first = true;
    while (fgets(line, sizeof line, f)) {
        bool header = first && _os_is_ps_header(line);
        first = false;
        if (header || !strstr(line, name) || strstr(line, "grep"))
            continue;
        printf("%s\r\n", line);
        found = 1;
        break;
    }
    pclose(f);
    return found;
}

int _os_linux_SetThreadName(const char *name)
{
    if (name)
        prctl(PR_SET_NAME, name, 0, 0, 0);
    return 0;
}

int _os_linux_GetPid(void) { return (int)getpid(); }
os_thread_t _os_linux_GetTid(void) { return (os_thread_t)pthread_self(); }

os_thread_t _os_linux_ThreadCreate(os_thread_fn fn, void *arg)
{
    pthread_t t;
    if (!fn || pthread_create(&t, nullptr, fn, arg) != 0)
        return 0;
    pthread_detach(t);
    return (os_thread_t)t;
}

int _os_linux_ThreadPause(os_thread_t t)
{
    pthread_kill((pthread_t)t, SIGSTOP);
    return 0;
}

int _os_linux_ThreadResume(os_thread_t t)
{
    pthread_kill((pthread_t)t, SIGCONT);
    return 0;
}

os_thread_t _os_linux_ThreadSelf(void) { return (os_thread_t)pthread_self(); }

// ---- system-service interface ----

int SYS_Nop1(void) { return 0; }
int SYS_Nop2(void) { return 0; }
void *SYS_PassThrough(void *p) { return p; }
const char *SYS_GetSelfFilePath(void) { return _os_linux_GetSelfFilePath(); }
const char *SYS_GetSelfFileDir(void) { return _os_linux_GetSelfFileDir(); }
int SYS_SetService(const char *name, const char *exe, const char *dir, uint32_t enable)
{
    return _os_linux_SetService(name, exe, dir, enable);
}
int SYS_SetMaxOpenFiles(uint32_t count) { return _os_linux_SetMaxOpenFiles(count); }

static char g_self_path[SYS_PATH_SIZE];
static bool g_self_path_filled;
static char g_self_dir[SYS_PATH_SIZE];
static bool g_self_dir_done;

const char *_os_linux_GetSelfFilePath(void)
{
    if (g_self_path_filled)
        return g_self_path;
    ssize_t n = readlink("/proc/self/exe", g_self_path, SYS_PATH_SIZE - 1);
    if (n < 0)
        return nullptr;
    g_self_path[n] = 0;
    g_self_path_filled = true;
    return g_self_path;
}

const char *_os_linux_GetSelfFileDir(void)
{
    if (g_self_dir_done)
        return g_self_dir;
    g_self_dir[0] = 0;
    ssize_t n = readlink("/proc/self/exe", g_self_dir, SYS_PATH_SIZE - 1);
    if (n >= 0) {
        g_self_dir[n] = 0;
        char *slash = strrchr(g_self_dir, '/');
        if (slash)
            *slash = 0;
    } else {
        g_self_dir[0] = 0;
    }
    g_self_dir_done = true;
    return g_self_dir;
}

// A unit name the service manager takes as it is and that stays one path
// component: letters, digits and ":-_.\@" only.
static bool _os_is_unit_name(const char *name)
{
    if (!name || !*name)
        return false;
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr(":-_.\\@", c) != nullptr;
        if (!ok)
            return false;
    }
    return true;
}

static bool _os_has_line_break(const char *s)
{
    return !s || strpbrk(s, "\r\n") != nullptr;
}

// Whether the service manager reads the value as it is written once every
// '%' is doubled: no blank at either end (values are trimmed), no backslash
// at the end (it joins the next line), and for a path no leading '-' or '~',
// which it takes for flags. An empty value stays empty.
static bool _os_unit_value_ok(const char *s, bool path)
{
    size_t n = strlen(s);
    if (!n)
        return true;
    if (strchr(" \t", s[0]) || strchr(" \t\\", s[n - 1]))
        return false;
    return !path || (s[0] != '-' && s[0] != '~');
}

// A value with every '%' doubled, so that no specifier is expanded in it.
static void _os_unit_put_value(FILE *f, const char *s)
{
    for (; *s; s++) {
        if (*s == '%')
            fputc('%', f);
        fputc(*s, f);
    }
}

// The executable as one quoted word of a command line, every '%' doubled so
// that no specifier is expanded. _os_unit_exec_ok leaves nothing else that
// would need an escape; a blank stays inside the quotes, and '$' is left
// alone: variables are not expanded in the executable's path.
static void _os_unit_put_exec(FILE *f, const char *exe)
{
    fputc('"', f);
    _os_unit_put_value(f, exe);
    fputc('"', f);
}

// Whether s is well-formed UTF-8: no stray continuation byte, no sequence
// cut short, no overlong form, no surrogate and nothing above U+10FFFF.
static bool _os_is_utf8(const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        if (*p < 0x80) {
            p++;
            continue;
        }
        // the lead byte: how many continuation bytes follow, its own bits,
        // and the least value that needs this many bytes
        int more = *p >= 0xf0 ? 3 : *p >= 0xe0 ? 2 : 1;
        static const uint32_t least_of[4] = {0, 0x80, 0x800, 0x10000};
        if (*p < 0xc0 || *p > 0xf4)
            return false;
        uint32_t cp = *p & (0x3fu >> more);
        uint32_t least = least_of[more];
        // a terminator is no continuation byte, so nothing is read past it
        for (int i = 1; i <= more; i++) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (p[i] & 0x3fu);
        }
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += 1 + more;
    }
    return true;
}

// The executable is a path the service manager takes whole and as written:
// absolute (which also keeps off the prefix flags "-@:+!"), UTF-8 (a line
// that is not is ignored), and without quotes, backslashes or control
// characters, which it refuses ("will not be started") or reads as escapes.
static bool _os_unit_exec_ok(const char *exe)
{
    if (exe[0] != '/' || !_os_is_utf8(exe))
        return false;
    for (const unsigned char *p = (const unsigned char *)exe; *p; p++) {
        if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\'' || *p == '\\')
            return false;
    }
    return true;
}

// Runs the control program with its words, no shell between; the wait
// status in the form system() gives it (127 << 8 when it cannot be run, -1
// when no child could be started).
static int _os_run_ctl(const char *verb, const char *name)
{
    char *argv[] = {const_cast<char *>("systemctl"), const_cast<char *>(verb), const_cast<char *>("--"),
                    const_cast<char *>(name), nullptr};
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

int _os_linux_SetService(const char *name, const char *exe, const char *dir, uint32_t enable)
{
    char unit[256];
    if (!_os_is_unit_name(name) || _os_has_line_break(exe) || _os_has_line_break(dir))
        return -1;
    if (!_os_unit_value_ok(name, false) || !_os_unit_exec_ok(exe) || !_os_unit_value_ok(dir, true))
        return -1;
    // A name too long for the unit path is refused, never cut to another
    // file's name.
    int len = snprintf(unit, sizeof unit, SYS_UNIT_DIR "%s.service", name);
    if (len < 0 || (size_t)len >= sizeof unit)
        return -1;
    // the control program is given the unit exactly as the file names it
    const char *unit_name = unit + sizeof(SYS_UNIT_DIR) - 1;
    if (enable & 0xff) {
        FILE *f = fopen(unit, "wb+");
        if (!f)
            return -1;
        fprintf(f, "[Unit]\nDescription=%s\nAfter=network.target\n\n", name);
        fputs("[Service]\nLimitCORE=0\nWorkingDirectory=", f);
        _os_unit_put_value(f, dir);
        fputs("\nExecStartPre=\nExecStart=", f);
        _os_unit_put_exec(f, exe);
        fputs("\nExecStopPost=\nKillMode=process\nRestart=on-failure\nRestartSec=60s\n\n", f);
        fwrite("[Install]\nWantedBy=multi-user.target\n", 1, 37, f);
        fclose(f);
        return _os_run_ctl("enable", unit_name);
    }
    int st = _os_run_ctl("disable", unit_name);
    int rm = (remove(unit) == 0 || errno == ENOENT) ? 0 : -1;
    return st | rm;
}

int SYS_SetSelfStart(const char *name, uint32_t enable)
{
    if (!name || !*name)
        return -1;
    const char *path = SYS_GetSelfFilePath();
    if (!path) {
        ZQ_Warn("Can't get self file name");
        return -1;
    }
    return _os_linux_SetService(name, path, SYS_GetSelfFileDir(), enable);
}

int _os_linux_SetMaxOpenFiles(uint32_t count)
{
    char cmd[64];
    snprintf(cmd, sizeof cmd, "ulimit -n %u", count);
    return system(cmd);
}
