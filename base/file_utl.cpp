#include "base/file_utl.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/errcode_utl.h"
#include "base/txt_lib.h"

static const char ZQ_MOD[] = "file_utl";

// ---- times ------------------------------------------------------------------

int FILE_GetUtcTime(const char *path, int64_t *ctime, int64_t *mtime, int64_t *atime)
{
    char copy[FILE_PATH_MAX];
    struct stat st;
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    if (_file_conv_path(copy, path) != 0)
        return ZQ_ERR(ZQ_ERR_TOO_LONG, nullptr);
    if (stat(copy, &st) != 0)
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    if (ctime)
        *ctime = (int64_t)st.st_ctime;
    if (mtime)
        *mtime = (int64_t)st.st_mtime;
    if (atime)
        *atime = (int64_t)st.st_atime;
    return 0;
}

// The value a time takes by its mode: the file's current one, the fresh one
// after utime(NULL), the caller's, or 0.
static int64_t _file_time_by_mode(int mode, int64_t given, int64_t current, int64_t now)
{
    switch (mode) {
    case FILE_TIME_KEEP:
        return current;
    case FILE_TIME_NOW:
        return now;
    case FILE_TIME_SET:
        return given;
    default:
        return 0;
    }
}

static bool _file_fits_time_t(int64_t v)
{
    if (sizeof(time_t) >= sizeof(int64_t))
        return true;
    return v >= (int64_t)INT32_MIN && v <= (int64_t)INT32_MAX;
}

int FILE_SetUtcTime(const char *path, int mtime_mode, int64_t mtime, int atime_mode, int64_t atime)
{
    char copy[FILE_PATH_MAX];
    int64_t cur_m = 0, cur_a = 0, now_m = 0, now_a = 0;
    if (mtime_mode == FILE_TIME_KEEP && atime_mode == FILE_TIME_KEEP)
        return 0;
    if (_file_conv_path(copy, path) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    if (mtime_mode == FILE_TIME_KEEP || atime_mode == FILE_TIME_KEEP) {
        if (FILE_GetUtcTime(copy, nullptr, &cur_m, &cur_a) != 0)
            return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    }
    if (mtime_mode == FILE_TIME_NOW || atime_mode == FILE_TIME_NOW) {
        if (utime(copy, nullptr) != 0)
            return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
        if (mtime_mode == FILE_TIME_NOW && atime_mode == FILE_TIME_NOW)
            return 0;
        if (FILE_GetUtcTime(copy, nullptr, &now_m, &now_a) != 0)
            return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    }
    int64_t m = _file_time_by_mode(mtime_mode, mtime, cur_m, now_m);
    int64_t a = _file_time_by_mode(atime_mode, atime, cur_a, now_a);
    if (!_file_fits_time_t(m) || !_file_fits_time_t(a))
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    struct utimbuf ut;
    ut.actime = (time_t)a;
    ut.modtime = (time_t)m;
    if (utime(copy, &ut) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    return 0;
}

// ---- directories ------------------------------------------------------------

// mkdir; a path that exists already counts as success only when it is a
// directory. Records nothing.
int _file_mkdir(const char *path)
{
    return _file_mkdir_mode(path, 0777);
}

int _file_mkdir_mode(const char *path, unsigned mode)
{
    struct stat st;
    if (!path)
        return -1;
    if (mkdir(path, (mode_t)mode) == 0)
        return 0;
    if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return -1;
}

int FILE_MakeDir(const char *path)
{
    if (!path)
        return -1;
    if (mkdir(path, 0777) == 0)
        return 0;
    return errno == EEXIST ? ZQ_ERR_ALREADY_EXIST : -1;
}

int FILE_MakeDirs(const char *path)
{
    char copy[FILE_PATH_MAX];
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    if (_file_conv_path(copy, path) != 0)
        return ZQ_ERR(ZQ_ERR_TOO_LONG, nullptr);
    bool last_exists = false;
    for (char *p = copy; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        last_exists = mkdir(copy, 0777) != 0 && errno == EEXIST;
        *p = '/';
    }
    if (last_exists)
        return ZQ_ERR(ZQ_ERR_ALREADY_EXIST, nullptr);
    return 0;
}

// Records nothing: the map pinning of the loader reports its failures only
// through results.
int FILE_MakePath(const char *path)
{
    return FILE_MakePathMode(path, 0777);
}

int FILE_MakePathMode(const char *path, unsigned mode)
{
    char copy[FILE_PATH_MAX];
    if (!path)
        return ZQ_ERR_NULL_PARAM;
    if (_file_conv_path(copy, path) != 0)
        return ZQ_ERR_TOO_LONG;
    for (char *p = copy; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        int r = copy[0] ? _file_mkdir_mode(copy, mode) : 0;
        *p = '/';
        if (r != 0)
            break;
    }
    return _file_mkdir_mode(copy, mode) == 0 ? 0 : ZQ_ERR_FAIL;
}

// Whether directory entry e, whose path is full (NULL when it did not fit),
// is a directory itself and not a link to one: d_type, or lstat where the
// file system does not fill d_type in.
static bool _file_entry_is_dir(const struct dirent *e, const char *full)
{
    if (e->d_type == DT_DIR)
        return true;
    if (e->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    return full && lstat(full, &st) == 0 && S_ISDIR(st.st_mode);
}

static bool _file_is_dot(const char *name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// The path of entry name in dir (which ends in '/') into buf; false when it
// does not fit, so that nothing ever works on a cut path.
static bool _file_entry_path(char *buf, const char *dir, const char *name)
{
    if (TXT_Strlcpy(buf, dir, FILE_PATH_MAX) >= FILE_PATH_MAX)
        return false;
    return TXT_Strlcat(buf, name, FILE_PATH_MAX) < FILE_PATH_MAX;
}

// Flags that open a directory and never follow a link in its last component.
#define FILE_DIR_OPEN_FLAGS (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)

// Empties the directory open at fd, which it closes. Every entry is reached
// through its parent's handle by its name as the directory holds it, so no
// path is ever built or converted, and an entry swapped for a link while the
// walk runs is removed as the link, never followed. Passes are repeated
// while one removes something, since a directory read while entries go may
// skip some.
static void _file_empty_dir(int fd)
{
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    for (bool removed = true; removed;) {
        removed = false;
        struct dirent *e;
        while ((e = readdir(d)) != nullptr) {
            if (_file_is_dot(e->d_name))
                continue;
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            int sub = is_dir ? openat(fd, e->d_name, FILE_DIR_OPEN_FLAGS) : -1;
            if (sub >= 0) {
                _file_empty_dir(sub);
                removed |= unlinkat(fd, e->d_name, AT_REMOVEDIR) == 0;
            } else {
                removed |= unlinkat(fd, e->d_name, 0) == 0;
            }
        }
        rewinddir(d);
    }
    closedir(d);
}

int FILE_DelDir(const char *path)
{
    char dir[FILE_PATH_MAX];  // the converted path without trailing '/'
    struct stat st, root;
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // never taken for the root directory
    if (!path[0])
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Empty path");
    if (_file_conv_path(dir, path) != 0)
        return ZQ_ERR(ZQ_ERR_TOO_LONG, nullptr);
    // without a trailing '/' a link in the last component is not followed
    size_t n = strlen(dir);
    while (n > 1 && dir[n - 1] == '/')
        dir[--n] = 0;
    // "x/." and "x/sub/.." name x, which the path does not end in: emptied,
    // it could not be removed by that name, and the caller would be told of
    // a failure after everything in it is gone
    const char *last = strrchr(dir, '/');
    if (_file_is_dot(last ? last + 1 : dir))
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "A path ending in . or .. is never removed");
    // only a real directory is emptied: a link to one is left alone
    int fd = open(dir, FILE_DIR_OPEN_FLAGS);
    if (fd < 0)
        return ZQ_ERR(ZQ_ERR_FAIL, "Not a directory");
    // the root directory, by whatever name ("/", "//", "\\", "/..")
    if (fstat(fd, &st) != 0 ||
        (stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino)) {
        close(fd);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "The root directory is never removed");
    }
    _file_empty_dir(fd);
    if (rmdir(dir) != 0)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    return 0;
}

// The state of one FILE_Walk.
struct file_walk {
    char base[FILE_PATH_MAX];
    const char *pattern;
    file_walk_fn callback;
    void *user;
    char rel[FILE_PATH_MAX];   // current subdirectory, "" or ending in '/'
};

static void _file_walk_level(file_walk *w, size_t rel_len)
{
    char dir[FILE_PATH_MAX];
    char full[FILE_PATH_MAX];
    int n = snprintf(dir, sizeof(dir), "%s/%s", w->base, w->rel);
    if (n < 0 || n >= (int)sizeof(dir))
        return;
    DIR *d = opendir(dir);
    if (!d)
        return;
    struct dirent *e;
    // files of this directory whose names match the pattern
    while ((e = readdir(d)) != nullptr) {
        if (_file_is_dot(e->d_name))
            continue;
        bool fits = _file_entry_path(full, dir, e->d_name);
        if (_file_entry_is_dir(e, fits ? full : nullptr))
            continue;
        if (fnmatch(w->pattern, e->d_name, 0) == 0)
            w->callback(w->rel, e->d_name, w->user);
    }
    // then one level down into each subdirectory
    rewinddir(d);
    while ((e = readdir(d)) != nullptr) {
        if (_file_is_dot(e->d_name))
            continue;
        if (!_file_entry_path(full, dir, e->d_name) || !_file_entry_is_dir(e, full))
            continue;
        size_t len = strlen(e->d_name);
        if (rel_len + len + 1 >= sizeof(w->rel))
            continue;
        memcpy(w->rel + rel_len, e->d_name, len);
        w->rel[rel_len + len] = '/';
        w->rel[rel_len + len + 1] = 0;
        _file_walk_level(w, rel_len + len + 1);
        w->rel[rel_len] = 0;
    }
    closedir(d);
}

void FILE_Walk(const char *dir, const char *pattern, file_walk_fn callback, void *user)
{
    if (!dir || !dir[0] || !callback)
        return;
    file_walk w;
    if (TXT_Strlcpy(w.base, dir, sizeof(w.base)) >= sizeof(w.base))
        return;
    size_t n = strlen(w.base);
    if (w.base[n - 1] == '/')
        w.base[n - 1] = 0;
    w.pattern = pattern ? pattern : "*";
    w.callback = callback;
    w.user = user;
    w.rel[0] = 0;
    _file_walk_level(&w, 0);
}

// ---- files ------------------------------------------------------------------

FILE *FILE_Open(const char *path, uint8_t make_dirs, const char *mode)
{
    char copy[FILE_PATH_MAX];
    if (!path || !mode || _file_conv_path(copy, path) != 0)
        return nullptr;
    if (make_dirs == 1)
        FILE_MakeDirs(path);
    return fopen(copy, mode);
}

int FILE_Close(FILE *fp)
{
    return fp ? fclose(fp) : 0;
}

int FILE_Touch(const char *path)
{
    FILE *fp = FILE_Open(path, 1, "ab+");
    if (!fp)
        return -1;
    FILE_Close(fp);
    return 0;
}

int FILE_Clear(const char *path)
{
    FILE *fp = FILE_Open(path, 1, "w");
    if (!fp)
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    return FILE_Close(fp);
}

int FILE_ChangeMode(const char *path, mode_t mode)
{
    if (!path)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    return chmod(path, mode);
}

uint32_t FILE_Read(FILE *fp, void *buf, uint32_t n)
{
    if (!fp || !buf)
        return 0;
    return (uint32_t)fread(buf, 1, n, fp);
}

uint32_t FILE_WriteStr(FILE *fp, const char *s)
{
    if (!fp || !s)
        return 0;
    return (uint32_t)fwrite(s, 1, strlen(s), fp);
}

int FILE_ReadUntil(FILE *fp, char *buf, int count, uint32_t delim)
{
    if (!fp || !buf)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    if (count < 1)
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, "Count below 1");
    buf[count - 1] = 0;
    int64_t i = 0;
    int c;
    while ((c = fgetc(fp)) != EOF) {
        i++;
        if (i < count)
            buf[i - 1] = (char)c;
        if ((uint8_t)c == (uint8_t)delim)
            break;
    }
    if (i < count)
        buf[i] = 0;
    return i > INT_MAX ? INT_MAX : (int)i;
}

bool FILE_IsUtf8Bom(FILE *fp)
{
    uint8_t b[3];
    if (!fp)
        return false;
    size_t n = fread(b, 1, 3, fp);
    fseek(fp, 0, SEEK_SET);
    return n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF;
}

bool FILE_DelFile(const char *path)
{
    return path && remove(path) == 0;
}

int FILE_CopyTo(const char *src, const char *dst)
{
    char msg[256];
    char dcopy[FILE_PATH_MAX];
    struct stat sst, dst_st;
    if (!src || !dst)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // opening the target truncates it: only a regular file is read (a
    // directory fails its first read, a pipe or device may never end), and
    // the target must not be the source itself
    char scopy[FILE_PATH_MAX];
    if (_file_conv_path(scopy, src) == 0 && stat(scopy, &sst) == 0 && !S_ISREG(sst.st_mode)) {
        snprintf(msg, sizeof(msg), "Can't copy %s: not a regular file", src);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    FILE *in = FILE_Open(src, 0, "rb");
    if (!in)
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    if (fstat(fileno(in), &sst) != 0 || !S_ISREG(sst.st_mode)) {
        fclose(in);
        snprintf(msg, sizeof(msg), "Can't copy %s: not a regular file", src);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    if (_file_conv_path(dcopy, dst) == 0 && stat(dcopy, &dst_st) == 0 && sst.st_dev == dst_st.st_dev &&
        sst.st_ino == dst_st.st_ino) {
        fclose(in);
        snprintf(msg, sizeof(msg), "Can't copy file %s onto itself", src);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    FILE *out = FILE_Open(dst, 1, "wb+");
    if (!out) {
        fclose(in);
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    }
    bool write_failed = false;
    int c;
    while ((c = fgetc(in)) != EOF) {
        if (fputc(c, out) == EOF) {
            write_failed = true;
            break;
        }
    }
    bool read_failed = ferror(in) != 0;
    fclose(in);
    if (fclose(out) != 0)
        write_failed = true;
    if (read_failed) {
        snprintf(msg, sizeof(msg), "Can't read file %s", src);
        return ZQ_ERR(ZQ_ERR_FAIL, msg);
    }
    if (write_failed) {
        snprintf(msg, sizeof(msg), "Can't write to file %s", dst);
        return ZQ_ERR(ZQ_ERR_CAN_NOT_WRITE, msg);
    }
    int64_t m, a;
    if (FILE_GetUtcTime(src, nullptr, &m, &a) == 0)
        FILE_SetUtcTime(dst, FILE_TIME_SET, m, FILE_TIME_SET, a);
    return 0;
}

// Suffix of the name an existing target is moved aside to.
static const char file_move_aside[] = ".pelto1";
// Longest target: the target with the suffix must fit the path copy whole.
#define FILE_MOVE_MAX (FILE_PATH_MAX - 1 - (sizeof(file_move_aside) - 1))

int FILE_MoveTo(const char *src, const char *dst, uint8_t overwrite)
{
    char tmp[FILE_PATH_MAX];
    if (!src || !dst)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    if (strlen(dst) > FILE_MOVE_MAX)
        return ZQ_ERR(ZQ_ERR_FAIL, nullptr);
    if (overwrite != 1) {
        if (rename(src, dst) != 0)
            return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
        return 0;
    }
    // An existing directory is never moved aside: it could not be removed
    // afterwards when it holds anything. A directory may replace it as
    // rename does (an empty one only); anything else is refused.
    struct stat sst, dst_st;
    if (lstat(dst, &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
        if (lstat(src, &sst) == 0 && !S_ISDIR(sst.st_mode)) {
            char msg[256];
            snprintf(msg, sizeof(msg), "Can't move %s onto the directory %s", src, dst);
            return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, msg);
        }
        if (rename(src, dst) != 0)
            return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
        return 0;
    }
    TXT_Strlcpy(tmp, dst, sizeof(tmp));
    TXT_Strlcat(tmp, file_move_aside, sizeof(tmp));
    FILE_DelFile(tmp);
    bool aside = rename(dst, tmp) == 0;
    if (rename(src, dst) != 0) {
        if (aside)
            rename(tmp, dst);
        return ZQ_ERR(ZQ_ERR_CAN_NOT_OPEN, nullptr);
    }
    FILE_DelFile(tmp);
    return 0;
}
