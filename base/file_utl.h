// File times, directories, open/close wrappers, copy and move. Includes the
// whole-file and path-name helpers of file_func.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

#include "base/file_func.h"

int FILE_GetUtcTime(const char *path, int64_t *ctime, int64_t *mtime, int64_t *atime);
// Modes for FILE_SetUtcTime: keep the current value, take the current time,
// take the given value; any other mode sets 0.
#define FILE_TIME_KEEP 0
#define FILE_TIME_NOW 1
#define FILE_TIME_SET 2
int FILE_SetUtcTime(const char *path, int mtime_mode, int64_t mtime, int atime_mode, int64_t atime);

int _file_mkdir(const char *path);
// The same with the mode of the directory it creates.
int _file_mkdir_mode(const char *path, unsigned mode);
int FILE_MakeDir(const char *path);
int FILE_MakeDirs(const char *path);
int FILE_MakePath(const char *path);
// The same with the mode of the directories it creates (FILE_MakePath: 0777).
int FILE_MakePathMode(const char *path, unsigned mode);
int FILE_DelDir(const char *path);

// Called for every file FILE_Walk finds: its directory relative to the walked
// one ("" or ending in '/'), its name and the caller's value.
typedef void (*file_walk_fn)(const char *rel_path, const char *name, void *user);
void FILE_Walk(const char *dir, const char *pattern, file_walk_fn callback, void *user);

FILE *FILE_Open(const char *path, uint8_t make_dirs, const char *mode);
int FILE_Close(FILE *fp);
int FILE_Touch(const char *path);
int FILE_Clear(const char *path);
int FILE_ChangeMode(const char *path, mode_t mode);
uint32_t FILE_Read(FILE *fp, void *buf, uint32_t n);
uint32_t FILE_WriteStr(FILE *fp, const char *s);
int FILE_ReadUntil(FILE *fp, char *buf, int count, uint32_t delim);
bool FILE_IsUtf8Bom(FILE *fp);
bool FILE_DelFile(const char *path);
int FILE_CopyTo(const char *src, const char *dst);
int FILE_MoveTo(const char *src, const char *dst, uint8_t overwrite);
