// System information and local paths: the working directory at start, the
// executable's directory, a configuration directory name, a process name and
// three local paths (base directory, save directory, library path), made
// absolute against the executable's directory when given relative; and the
// information block about the process. The state is process-wide, meant to be
// set at start-up; no locks.
#pragma once

#include <cstdint>

// The working directory when the process started ("" when it could not be
// read), and a replacement for it (at most 511 characters kept).
const char *SYSINFO_GetInitWorkDir(void);
void SYSINFO_SetInitWorkDir(const char *dir);
// "<init work directory>/<name>" into buf, cut to size; returns buf.
char *SYSINFO_MakeInitWorkPath(char *buf, int size, const char *name);
// The executable's directory without its trailing '/' ("" when unknown).
const char *SYSINFO_GetExePath(void);
// The configuration directory name, "conf_dft" until set (at most 127
// characters kept), and "<configuration directory>/<name>" into buf.
const char *SYSINFO_GetConfDir(void);
void SYSINFO_SetConfDir(const char *dir);
char *SYSINFO_MakeConfPath(char *buf, int size, const char *name);
// The process name, "" until SYSINFO_SetSelfName stores the file-name part
// of argv[0] (at most 127 characters); returns 0.
const char *SYSINFO_GetSelfName(void);
int SYSINFO_SetSelfName(int argc, char **argv);
// Library path "lib/libzq.dll", base directory "." and save directory
// "./save", and SYSINFO_GetExePath registered in the function table; 0.
int SYSINFO_Init(void);
// Writes the information block to the calling thread's exec console.
void SYSINFO_Show(void);

// An absolute path is kept (at most 511 characters); a relative one is joined
// to the executable's directory when that is known and the result fits in 511
// characters; otherwise the stored text stays as it was.
void LOCAL_INFO_SetBaseDir(const char *path);
void LOCAL_INFO_SetSaveDir(const char *path);
// The library path by the same rule, with every '\' turned into '/', its
// file name and its directory (without the trailing '/').
void LOCAL_INFO_SetLibPath(const char *path);
const char *LOCAL_INFO_GetBaseDir(void);
const char *LOCAL_INFO_GetSaveDir(void);
const char *LOCAL_INFO_GetLibPath(void);
const char *LOCAL_INFO_GetLibName(void);
const char *LOCAL_INFO_GetLibDir(void);
// out := "conf_dft/plug/<plug>/<file>" (the fixed default name, not the
// settable configuration directory): 0; -11 for a NULL argument; -1, recorded,
// when the text does not fit in 512 bytes.
int LOCAL_INFO_ExpandToConfPath(const char *plug, const char *file, char out[512]);
