/*
 * Holds process-wide path and identity strings in fixed static buffers and hands out pointers to
 * them. A constructor that runs before main records the starting working directory and the
 * executable's directory. SYSINFO_Init then fills the library path and the base and save
 * directories through the LOCAL_INFO setters. Those setters pass relative paths through
 * _local_info_set_path, which joins them to the executable directory. The library setter also
 * derives a file name and a directory from the stored path. Getters return the buffers themselves,
 * so a later setter changes text that a caller already holds.
 */
#include "base/local_info.h"

#include <unistd.h>

#include <cstring>

#include "base/errcode_utl.h"
#include "base/exec_utl.h"
#include "base/file_func.h"
#include "base/functbl_zq.h"
#include "base/sprintf_utl.h"
#include "base/sys_utl.h"
#include "base/txt_lib.h"

static const char ZQ_MOD[] = "local_info";

// 512 bytes hold 511 characters plus the terminator; this bounds every path buffer here and the
// expanded configuration path.
#define LOCAL_PATH_SIZE 512
#define SYSINFO_NAME_SIZE 128

static char sysinfo_init_work_dir[LOCAL_PATH_SIZE];
static const char *sysinfo_exe_dir = "";
static char sysinfo_conf_dir[SYSINFO_NAME_SIZE] = "conf_dft";
static char sysinfo_self_name[SYSINFO_NAME_SIZE];

static char local_base_dir[LOCAL_PATH_SIZE];
static char local_save_dir[LOCAL_PATH_SIZE];
static char local_lib_path[LOCAL_PATH_SIZE];
static char local_lib_name[LOCAL_PATH_SIZE];
static char local_lib_dir[LOCAL_PATH_SIZE];

// Before main: the working directory at start and the executable's directory.
__attribute__((constructor)) static void _sysinfo_init_dirs(void)
{
    // getcwd is given 511 bytes, so the last byte of the zero-initialized buffer stays a
    // terminator. On failure the text is cleared to "" so readers never see partial content.
    if (!getcwd(sysinfo_init_work_dir, LOCAL_PATH_SIZE - 1))
        sysinfo_init_work_dir[0] = 0;
    const char *dir = SYS_GetSelfFileDir();
    // A NULL directory becomes "", which _local_info_set_path reads as unknown and then refuses
    // every relative path.
    sysinfo_exe_dir = dir ? dir : "";
}

const char *SYSINFO_GetExePath(void)
{
    return sysinfo_exe_dir;
}

const char *SYSINFO_GetInitWorkDir(void)
{
    return sysinfo_init_work_dir;
}

void SYSINFO_SetInitWorkDir(const char *dir)
{
    if (dir)
        TXT_Strlcpy(sysinfo_init_work_dir, dir, LOCAL_PATH_SIZE);
}

char *SYSINFO_MakeInitWorkPath(char *buf, int size, const char *name)
{
    ZQ_Snprintf(buf, size, "%s/%s", sysinfo_init_work_dir, name ? name : "");
    return buf;
}

const char *SYSINFO_GetConfDir(void)
{
    return sysinfo_conf_dir;
}

void SYSINFO_SetConfDir(const char *dir)
{
    if (dir)
        TXT_Strlcpy(sysinfo_conf_dir, dir, SYSINFO_NAME_SIZE);
}

char *SYSINFO_MakeConfPath(char *buf, int size, const char *name)
{
    ZQ_Snprintf(buf, size, "%s/%s", sysinfo_conf_dir, name ? name : "");
    return buf;
}

const char *SYSINFO_GetSelfName(void)
{
    return sysinfo_self_name;
}

int SYSINFO_SetSelfName(int argc, char **argv)
{
    // A missing or empty argv leaves the stored name as it was; the result is 0 either way.
    if (argc < 1 || !argv || !argv[0])
        return 0;
    TXT_Strlcpy(sysinfo_self_name, FILE_GetFileName(argv[0]), SYSINFO_NAME_SIZE);
    return 0;
}

int SYSINFO_Init(void)
{
    // These run after the constructor, so the relative paths resolve against the executable
    // directory. With that directory "/opt/app", "./save" is stored as "/opt/app/./save".
    LOCAL_INFO_SetLibPath("lib/libzq.dll");
    LOCAL_INFO_SetBaseDir(".");
    LOCAL_INFO_SetSaveDir("./save");
    FUNCTBL_Add("SYSINFO_GetExePath", reinterpret_cast<functbl_fn>(SYSINFO_GetExePath), 1, "");
    return 0;
}

void SYSINFO_Show(void)
{
    char cwd[200];
    // If the current directory cannot be read, the block shows an empty work directory instead of
    // failing.
    if (!getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    EXEC_OutInfo("-------------------------------------------------------------\r\n"
                 "Info: %s \r\n"
                 "Compile Date: %s %s \r\n"
                 "Git Head: %s \r\n"
                 "Git Fetch Head: %s \r\n"
                 "Init Work Directory: %s \r\n"
                 "Work Directory: %s \r\n"
                 "Exe Directory: %s \r\n"
                 "Conf Directory: %s \r\n"
                 "Self Name: %s \r\n"
                 "PID: %d \r\n"
                 "-------------------------------------------------------------\r\n",
                 "Release", __DATE__, __TIME__, "unknown", "unknown", sysinfo_init_work_dir, cwd,
                 sysinfo_exe_dir, sysinfo_conf_dir, sysinfo_self_name, OS_GetPid());
}

// An absolute path as it is; a relative one joined to the executable's
// directory. false, with dst untouched, when that cannot be done in 511
// characters.
static bool _local_info_set_path(char *dst, const char *path)
{
    if (!path)
        return false;
    size_t len = strlen(path);
    if (path[0] == '/') {
        // A 511-character absolute path fits; 512 characters is rejected and dst stays untouched.
        if (len > LOCAL_PATH_SIZE - 1)
            return false;
        TXT_Strlcpy(dst, path, LOCAL_PATH_SIZE);
        return true;
    }
    // An executable directory that could not be read is "": a relative path
    // then has nothing to be made absolute against.
    if (!sysinfo_exe_dir[0] || len + strlen(sysinfo_exe_dir) + 1 > LOCAL_PATH_SIZE - 1)
        return false;
    // The executable directory "/opt/app" (8 characters) with "lib/libzq.dll" (13) gives 13 + 8 +
    // 1 = 22, which is within 511, so the result is "/opt/app/lib/libzq.dll".
    ZQ_Snprintf(dst, LOCAL_PATH_SIZE, "%s/%s", sysinfo_exe_dir, path);
    return true;
}

// Rewrites every backslash as a forward slash in place, up to the terminator.
static void _local_info_slashes(char *s)
{
    for (; *s; s++)
        if (*s == '\\')
            *s = '/';
}

void LOCAL_INFO_SetBaseDir(const char *path)
{
    _local_info_set_path(local_base_dir, path);
}

void LOCAL_INFO_SetSaveDir(const char *path)
{
    _local_info_set_path(local_save_dir, path);
}

void LOCAL_INFO_SetLibPath(const char *path)
{
    if (!path || strlen(path) > LOCAL_PATH_SIZE - 1)
        return;
    char lib[LOCAL_PATH_SIZE];
    // The path is built in a local buffer first, so a rejected path leaves all three library
    // fields unchanged.
    if (!_local_info_set_path(lib, path))
        return;
    TXT_Strlcpy(local_lib_path, lib, LOCAL_PATH_SIZE);
    // The name is taken before any slash conversion, so of the three library fields it is the only
    // one not converted here.
    TXT_Strlcpy(local_lib_name, FILE_GetFileName(local_lib_path), LOCAL_PATH_SIZE);
    char dir[LOCAL_PATH_SIZE];
    FILE_GetDirName(local_lib_path, dir);
    size_t n = strlen(dir);
    // If the directory text is "/opt/app/lib/" (n = 13), clearing index 12 leaves "/opt/app/lib".
    // An empty result is left alone.
    if (n)
        dir[n - 1] = 0;  // the trailing separator
    _local_info_slashes(dir);
    TXT_Strlcpy(local_lib_dir, dir, LOCAL_PATH_SIZE);
    _local_info_slashes(local_lib_path);
}

const char *LOCAL_INFO_GetBaseDir(void)
{
    return local_base_dir;
}

const char *LOCAL_INFO_GetSaveDir(void)
{
    return local_save_dir;
}

const char *LOCAL_INFO_GetLibPath(void)
{
    return local_lib_path;
}

const char *LOCAL_INFO_GetLibName(void)
{
    return local_lib_name;
}

const char *LOCAL_INFO_GetLibDir(void)
{
    return local_lib_dir;
}

int LOCAL_INFO_ExpandToConfPath(const char *plug, const char *file, char out[512])
{
    if (!plug || !file || !out)
        return ZQ_ERR_NULL_PARAM;
    int n = ZQ_Snprintf(out, LOCAL_PATH_SIZE, "conf_dft/plug/%s/%s", plug, file);
    // A count of 512 or more is taken as text that did not fit in out.
    if (n >= LOCAL_PATH_SIZE)
        return ZQ_ERR(ZQ_ERR_FAIL, NULL);
    return 0;
}
