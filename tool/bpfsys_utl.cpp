/*
 * Wraps the bpf system call for maps. Each operation fills a zeroed attribute buffer with its
 * command's fields, sets how many bytes the kernel is to read, and makes the call. Creation first
 * tries to reopen a map pinned at the request's path and checks it against the requested type,
 * sizes and program access flags. Only when nothing can be reopened does it create a map and, when
 * asked, pin it, retrying if another process pins first. Element helpers wrap lookup, update,
 * delete and next-key, and clearing walks the keys while deleting them. Depending on the function,
 * results come back as negative errno values, BPFSYS_ERR_ codes or the raw call result.
 */
#include "tool/bpfsys_utl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/file_utl.h"
#include "base/zq_arch.h"

// Addresses travel to the kernel in 64-bit fields; widening through uintptr_t zero-extends them on
// 32-bit builds.
static uint64_t _bpfsys_ptr(const void *p) { return (uint64_t)(uintptr_t)p; }

// A zeroed attribute record starting with the command's fields; size bytes
// of it go to the kernel.
static void _bpfsys_set(bpfsys_attr *a, const void *fields, size_t len, uint32_t size)
{
    // The whole buffer is zeroed first, so any bytes between the copied fields and size are zero.
    memset(a, 0, sizeof *a);
    memcpy(a->bytes, fields, len);
    a->size = size;
}
// Guarantees that the map-creation record fits the buffer _bpfsys_set copies into.
static_assert(sizeof(bpfsys_map_create_attr) <= sizeof(bpfsys_attr::bytes));

static long _bpfsys_call(int cmd, bpfsys_attr *a)
{
    // As with syscall(), the result is the call's value on success and -1 with errno set on
    // failure.
    return syscall(ZQ_SYS_BPF, cmd, a->bytes, a->size);
}

// Passes the whole buffer as the size. The name is copied up to one byte short of map_name, so its
// last byte stays zero from the memset; a longer name is cut there, and a null name leaves it
// empty.
void _bpfsys_map_create_attr(bpfsys_attr *a, const bpf_map_req *req)
{
    bpfsys_map_create_attr m;
    memset(&m, 0, sizeof m);
    m.map_type = req->type;
    m.key_size = req->key_size;
    m.value_size = req->value_size;
    m.max_entries = req->max_entries;
    m.map_flags = req->map_flags;
    if (req->name)
        memcpy(m.map_name, req->name, strnlen(req->name, sizeof m.map_name - 1));
    _bpfsys_set(a, &m, sizeof m, sizeof a->bytes);
}

// One record serves both pinning and reopening a pin; the reopen passes fd 0.
void _bpfsys_obj_attr(bpfsys_attr *a, const char *path, int fd)
{
    bpfsys_obj_attr o;
    memset(&o, 0, sizeof o);
    o.pathname = _bpfsys_ptr(path);
    o.bpf_fd = (uint32_t)fd;
    _bpfsys_set(a, &o, sizeof o, sizeof o);
}

void _bpfsys_elem_attr(bpfsys_attr *a, int cmd, int fd, const void *key, const void *value,
                       uint64_t flags)
{
    bpfsys_elem_attr e;
    memset(&e, 0, sizeof e);
    e.map_fd = (uint32_t)fd;
    e.key = _bpfsys_ptr(key);
    e.value = _bpfsys_ptr(value);
    // Only the update command carries flags; the others send zero there.
    if (cmd == BPFSYS_MAP_UPDATE_ELEM)
        e.flags = flags;
    // The next-key command's record ends before the flags.
    _bpfsys_set(a, &e, sizeof e,
                cmd == BPFSYS_MAP_GET_NEXT_KEY ? offsetof(bpfsys_elem_attr, flags) : sizeof e);
}

static bool _bpfsys_has_path(const char *p)
{
    return p && p[0];
}

int BpfSys_MapGetInfo(int fd, bpfsys_map_info *info)
{
    // info is zeroed before any check, so a failed call leaves it all zero.
    memset(info, 0, sizeof *info);
    if (fd < 0)
        return -EBADF;
    // The kernel answers with the information record of whatever kind the
    // object is; the kind itself is the file the descriptor names.
    char link[64], target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept for it; a target longer than 63 bytes is
    // cut and then fails the comparison.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return -errno;
    target[n] = 0;
    if (strcmp(target, "anon_inode:bpf-map") != 0)
        return BPFSYS_ERR_NOT_A_MAP;
    // The kernel may write up to 256 bytes of information; only the leading map record is copied
    // out.
    uint8_t rec[256];
    memset(rec, 0, sizeof rec);
    bpfsys_info_attr q;
    memset(&q, 0, sizeof q);
    q.bpf_fd = (uint32_t)fd;
    q.info_len = (uint32_t)sizeof rec;
    q.info = _bpfsys_ptr(rec);
    bpfsys_attr a;
    _bpfsys_set(&a, &q, sizeof q, sizeof q);
    if (_bpfsys_call(BPFSYS_OBJ_GET_INFO_BY_FD, &a) != 0)
        return -errno;
    bpfsys_map_info_rec r;
    memcpy(&r, rec, sizeof r);
    info->type = r.type;
    info->key_size = r.key_size;
    info->value_size = r.value_size;
    info->max_entries = r.max_entries;
    info->map_flags = r.map_flags;
    return 0;
}

int BpfSys_IsMap(int fd)
{
    bpfsys_map_info info;
    return BpfSys_MapGetInfo(fd, &info) == 0 ? 1 : 0;
}

// Compares type, key size and value size in that order and returns the name of the first that
// differs. The pinned value goes to *have and the requested one to *want; max entries are not
// compared. For a pin with key size 4 and a request with 8, it returns "key size" with have 4 and
// want 8. On a match it returns nullptr and leaves both untouched.
const char *BpfSys_MapMismatch(const bpfsys_map_info *pinned, const bpf_map_req *req,
                               uint32_t *have, uint32_t *want)
{
    const struct {
        const char *field;
        uint32_t have, want;
    } f[] = {
        {"type", pinned->type, req->type},
        {"key size", pinned->key_size, req->key_size},
        {"value size", pinned->value_size, req->value_size},
    };
    for (const auto &x : f)
        if (x.have != x.want) {
            *have = x.have;
            *want = x.want;
            return x.field;
        }
    // A pin that keeps the program from reading or writing the map, where the
    // definition lets it: code compiled for the definition would do it all
    // the same.
    const struct {
        const char *flag;
        uint32_t bit;
    } access[] = {
        {"BPF_F_RDONLY_PROG", BPFSYS_F_RDONLY_PROG},
        {"BPF_F_WRONLY_PROG", BPFSYS_F_WRONLY_PROG},
    };
    // Only a restriction the pin has and the request lacks counts; a request flag that the pin
    // lacks passes. have gets the bit and want gets 0.
    for (const auto &a : access)
        if ((pinned->map_flags & a.bit) && !(req->map_flags & a.bit)) {
            *have = a.bit;
            *want = 0;
            return a.flag;
        }
    return nullptr;
}

int BpfSys_MapGetFdById(uint32_t id)
{
    bpfsys_get_id_attr q;
    memset(&q, 0, sizeof q);
    q.map_id = id;
    bpfsys_attr a;
    _bpfsys_set(&a, &q, sizeof q, sizeof q);
    // Returns the descriptor, or -1 with errno set, straight from the call.
    return (int)_bpfsys_call(BPFSYS_MAP_GET_FD_BY_ID, &a);
}

// The map pinned at the request's path, checked against the request; -1 with
// errno set when nothing can be reopened there.
static int _bpfsys_get_pinned(const bpf_map_req *req, bpfsys_map_info *pinned)
{
    struct stat st;
    // A failed lstat, as for a missing path, falls through to the reopen, whose errno then tells
    // the caller what happened.
    if (lstat(req->pin_path, &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return BPFSYS_ERR_SYMLINK;
        // Where a pin is to go: a map made now could not be pinned.
        if (S_ISDIR(st.st_mode) && (req->pinning == 1 || req->pinning == 2))
            return BPFSYS_ERR_IS_DIR;
    }
    bpfsys_attr a;
    _bpfsys_obj_attr(&a, req->pin_path, 0);
    long fd = _bpfsys_call(BPFSYS_OBJ_GET, &a);
    // Left as -1 so the caller can read errno from the failed reopen.
    if (fd < 0)
        return -1;
    int r = BpfSys_MapGetInfo((int)fd, pinned);
    uint32_t have, want;
    if (r == 0 && BpfSys_MapMismatch(pinned, req, &have, &want))
        r = BPFSYS_ERR_MISMATCH;
    // Any failure closes the descriptor. A mismatch keeps its code; every other failure, readlink
    // errors included, becomes BPFSYS_ERR_NOT_A_MAP.
    if (r < 0) {
        close((int)fd);
        return r == BPFSYS_ERR_MISMATCH ? r : BPFSYS_ERR_NOT_A_MAP;
    }
    return (int)fd;
}

// How often a pin that another process took between our look-up and our pin
// is looked up again, in case that one is removed again meanwhile.
#define BPFSYS_PIN_RACE_TRIES 4

// Each round reopens the pin when a path is set; otherwise it creates a map and pins it when
// pinning is 1 or 2. get_errno stays ENOENT when there is no path. A round repeats only when
// pinning failed with EEXIST after the reopen had found nothing. Tries 1 to 3 repeat, and the
// fourth failure is returned.
int BpfSys_MapCreateOrGetInfo(const bpf_map_req *req, bpfsys_map_info *pinned)
{
    bpfsys_map_info own;
    if (!pinned)
        pinned = &own;
    memset(pinned, 0, sizeof *pinned);
    const bool path = _bpfsys_has_path(req->pin_path);
    for (int tries = 1;; tries++) {
        int get_errno = ENOENT;
        if (path) {
            int fd = _bpfsys_get_pinned(req, pinned);
            // Any value but -1 is final: a descriptor or one of the BPFSYS_ERR_ codes.
            if (fd != -1)
                return fd;
            get_errno = errno;
        }
        bpfsys_attr a;
        _bpfsys_map_create_attr(&a, req);
        long fd = _bpfsys_call(BPFSYS_MAP_CREATE, &a);
        if (fd < 0)
            return (int)fd;
        // Other pinning values, or no path, return the map unpinned.
        if (!(req->pinning == 1 || req->pinning == 2) || !path)
            return (int)fd;
        int r = BpfSys_ObjPin((int)fd, req->pin_path);
        if (r == 0)
            return (int)fd;
        // close may overwrite errno, so it is saved and put back for the caller.
        const int e = errno;
        close((int)fd);
        errno = e;
        // Another process pinned the map after we looked: take its pin.
        if (r == -1 && e == EEXIST && get_errno == ENOENT && tries < BPFSYS_PIN_RACE_TRIES)
            continue;
        return r;
    }
}

int BpfSys_MapCreateOrGet(const bpf_map_req *req)
{
    return BpfSys_MapCreateOrGetInfo(req, nullptr);
}

int BpfSys_MapCreate(const char *pin_path, uint32_t type, uint32_t key_size, uint32_t value_size,
                     uint32_t max_entries, uint32_t map_flags)
{
    bpf_map_req req = {pin_path, nullptr, type, key_size, value_size, max_entries, map_flags, 0};
    return BpfSys_MapCreateOrGet(&req);
}

int _bpfsys_make_pin_dir(const char *path)
{
    char dir[512];
    memset(dir, 0, sizeof dir);
    // Creates the directory part of path with BPFSYS_PIN_DIR_MODE, using a 512-byte buffer for it.
    FILE_GetDirName(path, dir);
    return FILE_MakePathMode(dir, BPFSYS_PIN_DIR_MODE);
}

int BpfSys_ObjPin(int fd, const char *path)
{
    if (fd < 0)
        return -13;
    if (!path)
        return -22;
    int r = _bpfsys_make_pin_dir(path);
    if (r != 0)
        return r;
    // dirname may modify its argument, so it works on a copy.
    char *dup = strdup(path);
    if (!dup)
        return -12;
    struct statfs st;
    if (statfs(dirname(dup), &st) != 0 && errno != 0) {
        int e = errno;
        free(dup);
        return -e;
    }
    free(dup);
    bpfsys_attr a;
    _bpfsys_obj_attr(&a, path, fd);
    // The raw call result, 0 or -1 with errno set, is what MapCreateOrGetInfo tests for EEXIST.
    return (int)_bpfsys_call(BPFSYS_OBJ_PIN, &a);
}

void BpfSys_CloseFd(int fd)
{
    if (fd >= 0)
        close(fd);
}

static int _bpfsys_elem(int cmd, int fd, const void *key, const void *value, uint64_t flags)
{
    bpfsys_attr a;
    _bpfsys_elem_attr(&a, cmd, fd, key, value, flags);
    // Returns 0, or the negated errno of the call.
    return _bpfsys_call(cmd, &a) < 0 ? -errno : 0;
}

int BpfSys_MapLookupElem(int fd, const void *key, void *value)
{
    // A bad fd or a null key returns -1 without a call; value is not checked.
    if (fd < 0 || !key)
        return -1;
    return _bpfsys_elem(BPFSYS_MAP_LOOKUP_ELEM, fd, key, value, 0);
}

int BpfSys_MapUpdateElem(int fd, const void *key, const void *value, int flags)
{
    if (fd < 0 || !key || !value)
        return -1;
    // flags are sign-extended, so a negative int also sets the upper 32 bits.
    return _bpfsys_elem(BPFSYS_MAP_UPDATE_ELEM, fd, key, value, (uint64_t)(int64_t)flags);
}

int BpfSys_MapDeleteElem(int fd, const void *key)
{
    if (fd < 0 || !key)
        return -1;
    return _bpfsys_elem(BPFSYS_MAP_DELETE_ELEM, fd, key, nullptr, 0);
}

int BpfSys_MapGetNextKey(int fd, const void *key, void *next_key)
{
    // No argument checks are made here; a null key asks for the first key.
    return _bpfsys_elem(BPFSYS_MAP_GET_NEXT_KEY, fd, key, next_key, 0);
}

void BpfSys_MapFillKeys(int fd, int n, const void *value)
{
    // Writes value under the 32-bit keys 0 to n-1 with update flag 2, ignoring each result; an n
    // of 0 or less writes nothing.
    for (uint32_t key = 0; (int64_t)key < (int64_t)n; key++)
        BpfSys_MapUpdateElem(fd, &key, value, 2);
}

// key_buf must hold one key. The first key is deleted, then each round asks for the key after the
// one in key_buf and deletes it. The loop ends only when next-key fails, so the result is always
// that negative error.
int BpfSys_MapClear(int fd, void *key_buf)
{
    if (BpfSys_MapGetNextKey(fd, nullptr, key_buf) == 0)
        BpfSys_MapDeleteElem(fd, key_buf);
    for (;;) {
        int r = BpfSys_MapGetNextKey(fd, key_buf, key_buf);
        if (r < 0)
            return r;
        BpfSys_MapDeleteElem(fd, key_buf);
    }
}
