// Requests of zavtool to the zav kernel module.
//
// Which stream a line of the tool goes to (zavtool_main.cpp, zavtool_lib.cpp
// and netlink_utl.cpp write them; a new line takes its place here):
// - Standard error: main's version-check lines ("Error: Get version errror",
//   "Error: zavtool version %d not match ko version %d", and the permission
//   line after them); the failure lines of the "show modinfo", "unload
//   instance", "unload all instance" and "unload knamemap" handlers, with the
//   name checks before their requests (empty or refused instance name, "name
//   longer than 31 characters refused"); the list refusals ("can't list the
//   module's %s: %s"); the init push lines ("can't set %s %d (%s): %s", with
//   "; init stops here" when the module does not answer); the load commands'
//   own failure lines (maps section and definitions, name maps, pin
//   directory and pin paths, the load lock and its wait line, map creation,
//   "Instance %s exist", "Can't open %s", "Can't expand %s", over-long paths
//   and loads); the kallsyms read failure; and the last-error line
//   (ErrCode_PrintErrInfo), which follows the lines above where it is shown.
// - Standard output: everything else: results and lists, help and the
//   command lists (lines ending "\r\n"), the usage line of "run", the red
//   request-error lines (ZAVTOOL_ERR_LINE, netlink_utl.cpp's "netlink init
//   error"), the base library's yellow warnings and other messages, and the
//   message bus's green output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/netlink_utl.h"

enum {
    ZAV_CMD_VERSION = 0,
    ZAV_CMD_DEC_USE_IMPL = 1,
    ZAV_CMD_INC_USE_IMPL = 2,
    ZAV_CMD_DEC_USE_BASE = 3,
    ZAV_CMD_INC_USE_BASE = 4,
    ZAV_CMD_SET_KFUNC = 0x10000,
    ZAV_CMD_SET_KHELPER = 0x20000,
    ZAV_CMD_LOAD_BARE = 0x30000,
    ZAV_CMD_LOAD_QEL = 0x30001,
    ZAV_CMD_UNLOAD = 0x30002,
    ZAV_CMD_RUN = 0x30003,
    ZAV_CMD_LOADER_IOCTL = 0x30004,
    ZAV_CMD_MODULE_IOCTL = 0x30005,
};

// The protocol version this tool speaks.
#define ZAVTOOL_VERSION 1

// Request callback: command with data as its payload, no reply buffer.
int _zavtool_simple_request(netlink_handle *h, uint32_t command, void *data, uint32_t len);
// The module's protocol version, or the negative code of a failed request.
int ZAVTOOL_GetVersion(void);

// ---- Module requests and their reply records ----

#define ZAV_NAME_LEN 32
// The module keeps a name (of an instance, a name map or a module) in
// ZAV_NAME_LEN bytes with its zero: at most ZAV_NAME_MAX characters. A
// longer name would act on the one of its first ZAV_NAME_MAX characters.
#define ZAV_NAME_MAX (ZAV_NAME_LEN - 1)
// The one test of that rule: whether name (NULL: no name) is longer than
// the module keeps. What a refusal prints is its caller's: the checks of
// zavtool_lib.cpp say "name longer than 31 characters refused: NAME", a
// name map names the map and the limit, and the "load qel" command and
// ZAVTOOL_LoadQelFile refuse without a word, recording -24 as last error.
bool ZAVTOOL_NameTooLong(const char *name);
#define ZAV_FILE_LEN 36
#define ZAV_RUN_MAX_ARGS 16
#define ZAV_RUN_ARG_LEN 128
#define ZAV_RUN_TEXT_SIZE 1048576
#define ZAV_QEL_LOAD_HDR_SIZE 208
#define ZAV_KHELPER_MODULE "kbase.khelper"

enum {
    ZAV_LOADER_LIST_INSTANCES = 0,
    ZAV_LOADER_INSTANCE_EXISTS = 1,
    ZAV_LOADER_LIST_NAMEFUNC = 2,
    ZAV_LOADER_LIST_IDFUNC = 3,
    ZAV_LOADER_LIST_EVOB = 4,
};
enum {
    ZAV_KHELPER_ADD_NAMEMAP = 0,
    ZAV_KHELPER_DEL_NAMEMAP = 1,
    ZAV_KHELPER_LIST_NAMEMAP = 2,
    ZAV_MODULE_INFO = 1000001,
};

// Records the module writes into reply buffers, packed one after another.
struct zav_instance_rec {
    char instance[ZAV_NAME_LEN];
    char file[ZAV_FILE_LEN];
};
struct zav_namefunc_rec {
    char name[ZAV_NAME_LEN];
    char function[ZAV_NAME_LEN];
    void *func;  // not read by the tool
};
struct zav_idfunc_rec {
    uint32_t id;
    char function[ZAV_NAME_LEN];
    void *func;  // not read by the tool
};
struct zav_namemap_rec {
    char name[ZAV_NAME_LEN];
    uint32_t value;
};
struct zav_modinfo_rec {
    int32_t version;
    char compile_time[ZAV_NAME_LEN];
};
struct zav_run_args {
    uint32_t argc;
    char argv[ZAV_RUN_MAX_ARGS][ZAV_RUN_ARG_LEN];
};
static_assert(sizeof(zav_instance_rec) == 68);
static_assert(sizeof(zav_namefunc_rec) == 64 + sizeof(void *));
static_assert(sizeof(zav_idfunc_rec) == (sizeof(void *) == 8 ? 48 : 40));
static_assert(sizeof(zav_namemap_rec) == 36);
static_assert(sizeof(zav_modinfo_rec) == 36);
static_assert(sizeof(zav_run_args) == 2052);

// The payload headers of the two ioctl commands; len data bytes follow each.
struct zav_loader_ioctl {
    uint32_t sub;
    uint32_t len;
};
struct zav_module_ioctl {
    char module[ZAV_NAME_LEN];  // "kbase.khelper" or an instance name
    uint32_t sub;
    uint32_t len;
};
static_assert(sizeof(zav_loader_ioctl) == 8);
static_assert(offsetof(zav_loader_ioctl, len) == 4);
static_assert(sizeof(zav_module_ioctl) == 40);
static_assert(offsetof(zav_module_ioctl, sub) == 32);
static_assert(offsetof(zav_module_ioctl, len) == 36);

// The maps one load carries at most.
#define ZAV_MAX_MAPS 32

// The header of a load request, ZAV_QEL_LOAD_HDR_SIZE bytes in both builds,
// followed by the container image; with only the instance name set it is
// the unload payload (all zero: unload every instance).
struct zav_qel_load_hdr {
    char instance[ZAV_NAME_LEN];
    char file[ZAV_NAME_LEN];        // base name of the loaded file
    uint32_t flags;                 // ZAV_LOAD_F_*
    uint32_t map_count;
    uint32_t map_fds[ZAV_MAX_MAPS];  // the first map_count used, the rest 0
    uint64_t image_len;
};
static_assert(sizeof(zav_qel_load_hdr) == ZAV_QEL_LOAD_HDR_SIZE);
static_assert(offsetof(zav_qel_load_hdr, file) == 32);
static_assert(offsetof(zav_qel_load_hdr, flags) == 64);
static_assert(offsetof(zav_qel_load_hdr, map_count) == 68);
static_assert(offsetof(zav_qel_load_hdr, map_fds) == 72);
static_assert(offsetof(zav_qel_load_hdr, image_len) == 200);

// The header of a bare load request, followed by the file's bytes.
struct zav_load_bare_hdr {
    uint64_t size;  // the file's size in bytes
};
static_assert(sizeof(zav_load_bare_hdr) == 8);

// Reply buffers of the lists.
#define ZAV_INSTANCE_BUF_SIZE 2176
#define ZAV_NAMEFUNC_BUF_SIZE (sizeof(void *) == 8 ? 0x12000 : 0x11000)
#define ZAV_IDFUNC_BUF_SIZE (sizeof(void *) == 8 ? 0xC000 : 0xA000)
#define ZAV_NAMEMAP_BUF_SIZE 0x9000

// The text of a module result: its own error texts, "unknown", or the number.
const char *ZAVTOOL_ResultText(int r);

int _zavtool_loader_ioctl(netlink_handle *h, uint32_t sub, const void *data, uint32_t len,
                          void *reply, uint32_t reply_size);
int _zavtool_module_ioctl(netlink_handle *h, const char *module, uint32_t sub, const void *data,
                          uint32_t len, void *reply, uint32_t reply_size);

int ZAVTOOL_DecUseImpl(void);
int ZAVTOOL_IncUseImpl(void);
int ZAVTOOL_DecUseBase(void);
int ZAVTOOL_IncUseBase(void);
int ZAVTOOL_UnloadInstance(const char *instance);
int ZAVTOOL_UnloadAllInstance(void);
int ZAVTOOL_UnloadKNameMap(const char *name);
int ZAVTOOL_ShowInstance(void);
int ZAVTOOL_ShowNameFunc(void);
int ZAVTOOL_ShowIdFunc(void);
int ZAVTOOL_ShowEvob(void);
int ZAVTOOL_ShowKNameMap(void);
int ZAVTOOL_ShowModInfo(const char *instance);
int ZAVTOOL_RunCmd(int count, char **words);

// ---- Kernel symbol push ----

struct zav_ksym_row {
    int32_t id;
    const char *name[3];  // primary, then alternates; NULL where none
    uint64_t found[3];    // address sent under each name, 0 until then
};

struct zav_ksym_msg {
    uint32_t id;
    uint32_t pad;
    uint64_t addr;
};
static_assert(sizeof(zav_ksym_msg) == 16);

#define ZAV_KFUNC_ROWS 13
// Table B: a row for each standard helper id from the first to the last,
// then the row of the system helper "kallsyms_lookup_name".
#define ZAV_KHELPER_FIRST_ID 4
#define ZAV_KHELPER_LAST_ID 191
#define ZAV_KHELPER_ROWS (ZAV_KHELPER_LAST_ID - ZAV_KHELPER_FIRST_ID + 1 + 1)

// The two tables: kernel functions (sent with 0x10000) and helper
// implementations (sent with 0x20000).
zav_ksym_row *ZAVTOOL_KFuncTable(void);
zav_ksym_row *ZAVTOOL_KHelperTable(void);

// Called for each symbol; anything but 0 ends the walk.
typedef int (*kallsyms_cb)(const char *name, uint64_t addr, void *user);
// Reads /proc/kallsyms; 0 after the file was read (or the callback ended the
// walk), -1 when it cannot be opened.
int Kallsyms_Walk(kallsyms_cb cb, void *user);

// The state of one push of kernel symbols.
struct zav_ksym_push {
    netlink_handle *h;
    int result;    // 0, or the result of the first push that failed
    bool stopped;  // a push went unanswered: nothing more is sent
};
// Sends the module every row the symbol matches; ends the walk (1) once a
// push went unanswered.
int _zavtool_kallsyms_cb(const char *name, uint64_t addr, void *push);
int ZAVTOOL_Init(void);

// ---- Program loading ----

#define ZAV_PIN_DIR "/sys/fs/bpf/zav/maps/"
// The file whose lock makes loads run one at a time: a setting of the
// network (mode 0600) that only root and holders of CAP_NET_ADMIN can open.
#define ZAV_LOAD_LOCK "/proc/sys/net/ipv4/tcp_fastopen_key"
#define ZAV_MAPS_SEC "maps"
#define ZAV_MAP_DEF_MIN 28
#define ZAV_PATH_SIZE 256
// Pinning word: 1 or 2 pin the map; this bit registers it as a name map.
#define ZAV_PIN_NAMEMAP 0x1000000u
// Conversion flags of "load qel": helper mode 1, maps and global data
// through the run-time context.
#define ZAV_LOAD_QEL_FLAGS 0x81u

#define ZAV_LOAD_F_ALWAYS 1u
#define ZAV_LOAD_F_REPLACE 2u

// The words of a map definition the loader reads, at the start of each
// definition of the maps section (ZAV_MAP_DEF_MIN bytes or more apart).
struct zav_map_def {
    uint32_t type;
    uint32_t key_size;
    uint32_t value_size;
    uint32_t max_entries;
    uint32_t map_flags;
    uint32_t id;
    uint32_t pinning;  // 1 or 2: pin the map; with ZAV_PIN_NAMEMAP: a name map
};
static_assert(offsetof(zav_map_def, map_flags) == 16);
static_assert(offsetof(zav_map_def, pinning) == 24);
static_assert(sizeof(zav_map_def) == ZAV_MAP_DEF_MIN);

struct zav_load_ctx {
    const char *file;      // the path with "[ARCH]" expanded
    const char *instance;  // at most 31 characters
    const char *pin_dir;   // ends in '/'; NULL: ZAV_PIN_DIR
    uint32_t flags;        // ZAV_LOAD_F_*
};

int ZAVTOOL_LoadQelFile(const char *file, const char *instance, uint32_t flags);
int _zavko_build_instance_name(const char *file, const char *instance, const char *pin_dir,
                               uint32_t flags);
int ZAVTOOL_LoadBare(const char *file);
