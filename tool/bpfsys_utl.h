// bpf(2) wrappers for maps: create or reopen a pinned map, pin, and the
// element operations.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct bpf_map_req {
    const char *pin_path;  // "" or NULL: neither reopened nor pinned
    const char *name;      // NULL: a map without a name
    uint32_t type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
    uint32_t pinning;      // 1 or 2: pin a new map at pin_path
};

// The bpf(2) commands used here.
enum {
    BPFSYS_MAP_CREATE = 0,
    BPFSYS_MAP_LOOKUP_ELEM = 1,
    BPFSYS_MAP_UPDATE_ELEM = 2,
    BPFSYS_MAP_DELETE_ELEM = 3,
    BPFSYS_MAP_GET_NEXT_KEY = 4,
    BPFSYS_OBJ_PIN = 6,
    BPFSYS_OBJ_GET = 7,
    BPFSYS_MAP_GET_FD_BY_ID = 14,
    BPFSYS_OBJ_GET_INFO_BY_FD = 15,
};

// The result of BpfSys_MapCreateOrGet when the object pinned at the path is
// a bpf object of another kind (a program, a link): it is not taken as a map.
#define BPFSYS_ERR_NOT_A_MAP (-EMEDIUMTYPE)
// The result when the map pinned at the path has another type, key size or
// value size than the request: code compiled for one shape must never be
// handed a map of another.
#define BPFSYS_ERR_MISMATCH (-EBADSLT)
// The result when the pin path is a symbolic link: a pin is looked up where
// it stands, never where a link points.
#define BPFSYS_ERR_SYMLINK (-ELOOP)
// The result when a directory stands where a map is to be pinned: there is
// no map to reopen, and none can be pinned there, so none is created.
#define BPFSYS_ERR_IS_DIR (-EISDIR)

// A map's shape as the kernel reports it.
struct bpfsys_map_info {
    uint32_t type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
};

// Mode of the pin directories created on the way to a pin.
#define BPFSYS_PIN_DIR_MODE 0755

int BpfSys_MapCreateOrGet(const bpf_map_req *req);
// BpfSys_MapCreateOrGet that also reports, in pinned (may be NULL), the
// shape of the map found at the pin path, reused or refused.
int BpfSys_MapCreateOrGetInfo(const bpf_map_req *req, bpfsys_map_info *pinned);
// 0 and the map's shape; BPFSYS_ERR_NOT_A_MAP when fd is another object.
int BpfSys_MapGetInfo(int fd, bpfsys_map_info *info);
// Map flags that keep programs from writing or from reading a map.
#define BPFSYS_F_RDONLY_PROG 0x80u
#define BPFSYS_F_WRONLY_PROG 0x100u

// The first of "type", "key size", "value size" in which pinned differs from
// req, with both values; else "BPF_F_RDONLY_PROG" or "BPF_F_WRONLY_PROG"
// when pinned has that access flag and req not (have the flag, want 0);
// NULL when they agree (max_entries and the other flags may differ).
const char *BpfSys_MapMismatch(const bpfsys_map_info *pinned, const bpf_map_req *req,
                               uint32_t *have, uint32_t *want);
// A new descriptor of the map with that id, or -1 with errno set.
int BpfSys_MapGetFdById(uint32_t id);
// 1 when fd is a map, 0 when it is another object or no bpf object.
int BpfSys_IsMap(int fd);
int BpfSys_MapCreate(const char *pin_path, uint32_t type, uint32_t key_size, uint32_t value_size,
                     uint32_t max_entries, uint32_t map_flags);
int BpfSys_ObjPin(int fd, const char *path);
int _bpfsys_make_pin_dir(const char *path);
void BpfSys_CloseFd(int fd);
int BpfSys_MapLookupElem(int fd, const void *key, void *value);
int BpfSys_MapUpdateElem(int fd, const void *key, const void *value, int flags);
int BpfSys_MapDeleteElem(int fd, const void *key);
int BpfSys_MapGetNextKey(int fd, const void *key, void *next_key);
void BpfSys_MapFillKeys(int fd, int n, const void *value);
int BpfSys_MapClear(int fd, void *key_buf);

// The attribute record of one command, as the kernel lays it out; size is
// the number of bytes handed to the kernel.
struct bpfsys_attr {
    uint8_t bytes[144];
    uint32_t size;
};

// The fields each command reads at the start of its attribute record, in the
// kernel's layout (little-endian; pointers as 64-bit values in both builds).
// Everything else in the record is zero.
struct bpfsys_map_create_attr {  // BPFSYS_MAP_CREATE, 144 bytes handed over
    uint32_t map_type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
    uint32_t inner_map_fd;
    uint32_t numa_node;
    char map_name[16];           // at most 15 characters and a zero
};
static_assert(offsetof(bpfsys_map_create_attr, key_size) == 4);
static_assert(offsetof(bpfsys_map_create_attr, value_size) == 8);
static_assert(offsetof(bpfsys_map_create_attr, max_entries) == 12);
static_assert(offsetof(bpfsys_map_create_attr, map_flags) == 16);
static_assert(offsetof(bpfsys_map_create_attr, map_name) == 28);
static_assert(sizeof(bpfsys_map_create_attr) == 44);

struct bpfsys_elem_attr {        // the element operations: 32 bytes, 24 for the next key
    uint32_t map_fd;
    uint32_t pad;
    uint64_t key;                // 0: the first key (BPFSYS_MAP_GET_NEXT_KEY)
    uint64_t value;              // the next key's buffer for BPFSYS_MAP_GET_NEXT_KEY
    uint64_t flags;              // BPFSYS_MAP_UPDATE_ELEM only
};
static_assert(offsetof(bpfsys_elem_attr, key) == 8);
static_assert(offsetof(bpfsys_elem_attr, value) == 16);
static_assert(offsetof(bpfsys_elem_attr, flags) == 24);
static_assert(sizeof(bpfsys_elem_attr) == 32);

struct bpfsys_obj_attr {         // BPFSYS_OBJ_PIN, BPFSYS_OBJ_GET: 16 bytes
    uint64_t pathname;
    uint32_t bpf_fd;             // 0 for BPFSYS_OBJ_GET
    uint32_t file_flags;
};
static_assert(offsetof(bpfsys_obj_attr, bpf_fd) == 8);
static_assert(offsetof(bpfsys_obj_attr, file_flags) == 12);
static_assert(sizeof(bpfsys_obj_attr) == 16);

struct bpfsys_info_attr {        // BPFSYS_OBJ_GET_INFO_BY_FD: 16 bytes
    uint32_t bpf_fd;
    uint32_t info_len;           // room at info; the kernel writes back what it filled
    uint64_t info;
};
static_assert(offsetof(bpfsys_info_attr, info_len) == 4);
static_assert(offsetof(bpfsys_info_attr, info) == 8);
static_assert(sizeof(bpfsys_info_attr) == 16);

struct bpfsys_get_id_attr {      // BPFSYS_MAP_GET_FD_BY_ID: 12 bytes
    uint32_t map_id;
    uint32_t next_id;
    uint32_t open_flags;
};
static_assert(sizeof(bpfsys_get_id_attr) == 12);

// The start of the information record the kernel writes for a map.
struct bpfsys_map_info_rec {
    uint32_t type;
    uint32_t id;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
};
static_assert(offsetof(bpfsys_map_info_rec, key_size) == 8);
static_assert(offsetof(bpfsys_map_info_rec, map_flags) == 20);
static_assert(sizeof(bpfsys_map_info_rec) == 24);
void _bpfsys_map_create_attr(bpfsys_attr *a, const bpf_map_req *req);
void _bpfsys_obj_attr(bpfsys_attr *a, const char *path, int fd);
void _bpfsys_elem_attr(bpfsys_attr *a, int cmd, int fd, const void *key, const void *value,
                       uint64_t flags);
