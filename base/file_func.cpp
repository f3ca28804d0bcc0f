/*
 * Reads whole files into new or caller-given buffers, writes a buffer out as a file, and takes
 * paths apart and joins them. _file_mem does the reading for FILE_Mem and FILE_MemStr: it sizes
 * its buffer from FILE_GetFpSize and, for regular files, keeps growing it while the file yields
 * more than it stated. The name helpers return pointers into, or edit in place, the caller's
 * string rather than copying it. FILE_IsDirExist and FILE_GetSize stat a copy made by
 * _file_conv_path, so paths longer than FILE_PATH_MAX - 1 fail there.
 */
#include "base/file_func.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/txt_lib.h"

static const char ZQ_MOD[] = "file_func";

int _file_conv_path(char *buf, const char *path)
{
    if (!buf)
        return ZQ_ERR_NULL_PARAM;
    // Emptied before path is checked, so a NULL path still leaves buf as "".
    buf[0] = 0;
    if (!path)
        return ZQ_ERR_NULL_PARAM;
    // A path that does not fit leaves "" rather than a cut copy.
    if (TXT_Strlcpy(buf, path, FILE_PATH_MAX) >= FILE_PATH_MAX) {
        buf[0] = 0;
        return ZQ_ERR_TOO_LONG;
    }
    for (char *p = buf; *p; p++)
        if (*p == '\\')
            *p = '/';
    return 0;
}

// ---- whole files ----------------------------------------------------------

int64_t FILE_GetFpSize(FILE *fp)
{
    if (!fp)
        return -1;
    // The position is saved and restored so the caller's next read starts where it did; a stream
    // that cannot seek gives -1.
    off_t pos = ftello(fp);
    if (pos < 0 || fseeko(fp, 0, SEEK_END) != 0)
        return -1;
    off_t end = ftello(fp);
    fseeko(fp, pos, SEEK_SET);
    return end < 0 ? -1 : (int64_t)end;
}

// The whole file in a new buffer followed by extra zero bytes; -1 and
// {NULL, 0} on any failure, recording nothing. A regular file is read to its
// end, whatever size it states: files of /proc state none and files of /sys
// a page, whatever they hold. Other files give what their stated size says.
int _file_mem(const char *path, elf_mem *out, int extra)
{
    if (!out)
        return -1;
    out->buf = nullptr;
    out->len = 0;
    if (!path || extra < 0)
        return -1;
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return -1;
    // a directory opens as a stream too, with a meaningless size
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(fp);
        return -1;
    }
    const bool to_end = S_ISREG(st.st_mode);
    int64_t size = FILE_GetFpSize(fp);
    // the data and the extra bytes must fit one block of this build
    if (size < 0 || (uint64_t)size > (uint64_t)SIZE_MAX - (uint64_t)extra - 2) {
        fclose(fp);
        return -1;
    }
    // One byte more than stated, to see the end where it is said to be.
    size_t cap = (size_t)size + (to_end ? 1 : 0);
    size_t len = 0;
    // never ask for 0 bytes, so an empty file still gets a buffer
    uint8_t *buf = (uint8_t *)ZQ_MALLOC(cap + (size_t)extra ? cap + (size_t)extra : 1);
    for (;;) {
        if (!buf) {
            fclose(fp);
            return -1;
        }
        size_t n = cap > len ? fread(buf + len, 1, cap - len, fp) : 0;
        len += n;
        // A short read marks the end of a regular file; any other file gets a single read of its
        // stated size, and giving less fails.
        if (len < cap || !to_end) {
            if (ferror(fp) || (!to_end && len != cap)) {
                ZQ_FREE(buf);
                fclose(fp);
                return -1;
            }
            break;
        }
        // Filled: the file holds more than it states.
        if (cap > (SIZE_MAX - (size_t)extra) / 2) {
            ZQ_FREE(buf);
            fclose(fp);
            return -1;
        }
        // E.g. a /proc file stating 0 gets cap 1; when that byte fills, cap becomes 4096, then
        // 8192 and 16384 as each one fills.
        size_t wider_cap = cap < 4096 ? 4096 : 2 * cap;
        uint8_t *wider = (uint8_t *)ZQ_MALLOC(wider_cap + (size_t)extra);
        // When the allocation fails, buf becomes NULL, and the check at the top of the loop then
        // returns -1.
        if (wider)
            memcpy(wider, buf, len);
        ZQ_FREE(buf);
        buf = wider;
        cap = wider_cap;
    }
    // The extra zero bytes follow the data and are not counted in len.
    memset(buf + len, 0, (size_t)extra);
    fclose(fp);
    out->buf = buf;
    out->len = (uint64_t)len;
    return 0;
}

int FILE_Mem(const char *path, elf_mem *out)
{
    return _file_mem(path, out, 0);
}

int FILE_MemStr(const char *path, elf_mem *out)
{
    // One zero byte after the data lets buf be read as a string; len does not count it.
    return _file_mem(path, out, 1);
}

int FILE_MemTo(const char *path, void *buf, int max)
{
    if (max < 0)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Negative length");
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    struct stat st;
    if (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(fp);
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    }
    int64_t size = FILE_GetFpSize(fp);
    if (size <= 0) {
        fclose(fp);
        // 0 for an empty file and -1 when the size is unknown, neither recorded through ZQ_ERR.
        return (int)size;
    }
    // E.g. size 100 and max 40 read and return 40; the other 60 bytes are left unread.
    int n = size < max ? (int)size : max;
    if (n > 0 && !buf) {
        fclose(fp);
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    }
    size_t got = n > 0 ? fread(buf, 1, (size_t)n, fp) : 0;
    fclose(fp);
    if (got != (size_t)n)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    return n;
}

int FILE_MemByData(const void *data, int len, elf_mem *out)
{
    if (!out)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    out->buf = nullptr;
    out->len = 0;
    if (len < 0)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Negative length");
    if (!data && len > 0)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // One byte more for a terminating zero, so len 0 still gives a one-byte buffer holding 0.
    uint8_t *buf = (uint8_t *)ZQ_MALLOC((size_t)len + 1);
    if (!buf)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    if (len)
        memcpy(buf, data, (size_t)len);
    buf[len] = 0;
    out->buf = buf;
    out->len = (uint64_t)len;
    return 0;
}

int FILE_WriteFile(const char *path, const void *data, int len)
{
    char msg[256];
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    if (len < 0)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Negative length");
    if (!data && len > 0)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // "wb+" creates the file or truncates an existing one before anything is written.
    FILE *fp = fopen(path, "wb+");
    if (!fp) {
        snprintf(msg, sizeof(msg), "Can't open file %s", path);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    bool ok = len == 0 || fwrite(data, 1, (size_t)(uint32_t)len, fp) == (size_t)(uint32_t)len;
    // buffered bytes reach the file only at the close, which can fail too
    if (fclose(fp) != 0)
        ok = false;
    if (!ok) {
        snprintf(msg, sizeof(msg), "Can't wiret to file %s", path);
        return ZQ_ERR(ZQ_ERR_CAN_NOT_WRITE, msg);
    }
    return 0;
}

// ---- names and extensions ---------------------------------------------------

const char *FILE_GetFileName(const char *path)
{
    if (!path)
        return nullptr;
    const char *name = path;
    // The name starts after the last separator of either kind; "dir/" gives "".
    for (const char *p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

const char *FILE_GetExtPos(const char *s, int len)
{
    if (!s || len <= 0)
        return nullptr;
    const char *ext = nullptr;
    // Any '.' counts, even one in a directory name: "a.b/c" gives "b/c".
    for (int i = 0; i < len && s[i]; i++)
        if (s[i] == '.')
            ext = s + i + 1;
    return ext;
}

int FILE_GetNameNoExt(const char *path, lstr *out)
{
    if (!out)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    out->data = nullptr;
    out->len = 0;
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    const char *name = FILE_GetFileName(path);
    const char *dot = strrchr(name, '.');
    // out points into path, not into a copy; "dir/a.tar.gz" gives "a.tar" with length 5, and
    // ".bashrc" gives length 0.
    out->data = name;
    out->len = (uint32_t)(dot ? (size_t)(dot - name) : strlen(name));
    return 0;
}

// The last '.' of the base name of path, NULL when it has none: a '.' in a
// directory name ("./prog", "out.d/prog") is not an extension.
static char *_file_ext_dot(char *path)
{
    return strrchr((char *)FILE_GetFileName(path), '.');
}

char *FILE_DelExt(char *path)
{
    if (!path)
        return nullptr;
    char *dot = _file_ext_dot(path);
    if (dot)
        *dot = 0;
    return path;
}

char *FILE_ChangeExt(char *buf, const char *ext)
{
    if (!buf)
        return nullptr;
    if (!ext)
        ext = "";
    char *dot = _file_ext_dot(buf);
    // buf needs room for ext and a '.': "a.c" with "o" becomes "a.o", and "prog" becomes "prog.o".
    if (dot) {
        strcpy(dot + 1, ext);
    } else {
        size_t n = strlen(buf);
        buf[n] = '.';
        strcpy(buf + n + 1, ext);
    }
    return buf;
}

char *FILE_GetDirName(const char *path, char *buf)
{
    if (!buf)
        return nullptr;
    buf[0] = 0;
    if (!path)
        return buf;
    size_t n = (size_t)(FILE_GetFileName(path) - path);
    // The trailing separator is kept, so "a/b/c" gives "a/b/"; a bare name gives "", and buf must
    // hold FILE_PATH_MAX bytes.
    if (n == 0 || n > FILE_PATH_MAX - 1)
        return buf;
    memcpy(buf, path, n);
    buf[n] = 0;
    return buf;
}

uint32_t FILE_GetDirDepth(const char *path, uint32_t len)
{
    if (!path)
        return 0;
    uint32_t depth = 0;
    // Counting starts at index 1, so a leading '/' is not counted: "/a/b" gives 1 and "a/b/" gives
    // 2.
    for (uint32_t i = 1; i < len && path[0] && path[i]; i++)
        if (path[i] == '/')
            depth++;
    return depth;
}

// ---- joining and tests ------------------------------------------------------

bool FILE_IsAbsPath(const char *path)
{
    return path && path[0] == '/';
}

const char *FILE_JoinPath(const char *dir, const char *name, char *buf, int size)
{
    if (!name || !buf || size <= 0 || strlen(name) >= (size_t)size)
        return nullptr;
    // An absolute name is returned as given and is not copied into buf.
    if (FILE_IsAbsPath(name))
        return name;
    if (!dir || !dir[0])
        dir = "./";
    // dir is never empty here, so the index is at least 0; e.g. "lib" and "x.so" join as
    // "lib/x.so", and an empty dir gives "./x.so".
    char last = dir[strlen(dir) - 1];
    const char *fmt = (last == '/' || last == '\\') ? "%s%s" : "%s/%s";
    int n = snprintf(buf, (size_t)size, fmt, dir, name);
    if (n < 0 || n >= size)
        return nullptr;
    return buf;
}

char *FILE_JoinPathDup(const char *dir, const char *name)
{
    char buf[FILE_PATH_MAX];
    const char *p = FILE_JoinPath(dir, name, buf, sizeof(buf));
    // The copy comes from strdup, and an absolute name is duplicated as well.
    return p ? strdup(p) : nullptr;
}

bool FILE_IsDir(const char *path)
{
    struct stat st;
    // Uses the path as given; FILE_IsDirExist converts backslashes first.
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FILE_IsDirExist(const char *path)
{
    char copy[FILE_PATH_MAX];
    struct stat st;
    if (_file_conv_path(copy, path) != 0)
        return false;
    return stat(copy, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FILE_IsFileExist(const char *path)
{
    // True for anything that exists and is not a directory; access sees the path as given.
    if (!path || FILE_IsDirExist(path))
        return false;
    return access(path, F_OK) == 0;
}

int64_t FILE_GetSize(const char *path)
{
    char copy[FILE_PATH_MAX];
    struct stat st;
    // stat follows links, so a link reports its target's size; any failure gives -1.
    if (_file_conv_path(copy, path) != 0 || stat(copy, &st) != 0)
        return -1;
    return (int64_t)st.st_size;
}
