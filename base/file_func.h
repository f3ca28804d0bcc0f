// Whole-file reading and writing, file names, extensions, joining and
// existence tests.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/lstr_utl.h"

// An image of a file (or any byte block) in memory, owned by its holder, who
// frees buf with MEM_Free. Empty: {NULL, 0}.
struct elf_mem {
    uint8_t *buf;
    uint64_t len;
};

// Size of the private path copies of the file helpers, terminator included.
#define FILE_PATH_MAX 512

// The converted copy of a path: at most FILE_PATH_MAX - 1 characters, every
// backslash turned into a slash. 0, or -24 when path does not fit (buf is
// then ""), -11 for NULL.
int _file_conv_path(char *buf, const char *path);

int64_t FILE_GetFpSize(FILE *fp);
int _file_mem(const char *path, elf_mem *out, int extra);
int FILE_Mem(const char *path, elf_mem *out);
int FILE_MemStr(const char *path, elf_mem *out);
int FILE_MemTo(const char *path, void *buf, int max);
int FILE_MemByData(const void *data, int len, elf_mem *out);
int FILE_WriteFile(const char *path, const void *data, int len);

const char *FILE_GetFileName(const char *path);
const char *FILE_GetExtPos(const char *s, int len);
int FILE_GetNameNoExt(const char *path, lstr *out);
char *FILE_DelExt(char *path);
char *FILE_ChangeExt(char *buf, const char *ext);
char *FILE_GetDirName(const char *path, char *buf);
uint32_t FILE_GetDirDepth(const char *path, uint32_t len);

bool FILE_IsAbsPath(const char *path);
const char *FILE_JoinPath(const char *dir, const char *name, char *buf, int size);
char *FILE_JoinPathDup(const char *dir, const char *name);
bool FILE_IsDir(const char *path);
bool FILE_IsDirExist(const char *path);
bool FILE_IsFileExist(const char *path);
int64_t FILE_GetSize(const char *path);
