// Stands in for the zav kernel module in tests: binds a generic netlink
// socket at a port id above pid_max, answers the controller's family lookup
// for "my_nl_gen", checks the framing of every request strictly, logs each
// one, refuses with the module's result codes what the module refuses,
// writes reply data into the sender's reply buffer and answers with the
// module's short reply, carrying the request's sequence number.
//
//   zav_standin [--port N] [--family-id N] [--log FILE] [--version V|none]
//               [--answer KEY=RESULT] [--silent KEY] [--state FILE]
//
// It prints "port N" on standard output once bound and serves until killed.
// KEY is a command code, or CMD.SUB for the two ioctl commands. The state
// file presets what the module holds and how it misbehaves, a line each:
//   instance NAME [FILE]          namemap NAME
//   namefunc NAME FUNCTION        idfunc ID FUNCTION      evob ID FUNCTION
//   modinfo INSTANCE VERSION COMPILE_TIME
//   runtext TEXT (\n for a newline)   runfill COUNT BYTE (no zero byte)
//   usecount impl|base N
//   answer KEY RESULT             silent KEY
//   claim KEY BYTES       (the result claims BYTES whatever was written)
//   rawreply KEY HEX      (these bytes as reply data instead)
//   replylen KEY N        (a reply datagram of N bytes instead of 36)
//   delay KEY MS          (the reply goes out MS milliseconds late; requests
//                          sent meanwhile wait behind it)
//   signal KEY SIGNO      (the sender gets this signal once the request is
//                          handled, before its reply)
//   prefix KEY T[,T...]   (netlink messages of these types, with the
//                          request's sequence number, stand in front of the
//                          reply in its datagram)
//   predgram KEY T[,T...] (the same, each in a datagram of its own)
//   replytype KEY T       (the reply goes out with this netlink type)
//   vanish KEY            (the stand-in answers this request, then closes its
//                          socket and exits: later requests find no one at
//                          its port, as when the module is gone)
// The sender of a request is the process the socket names (its credentials,
// which the kernel fills in): reply data is written into that process and map
// descriptors are taken from it, and a request whose nlmsg_pid claims another
// process is refused (-1993, logged as "bad-sender").
// The module keeps a reference to the map of each name map; its list of name
// maps gives the map's id as each record's value. A preset name map gets a
// new map of its own (an array of one 4-byte entry).
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "tool/bpfsys_utl.h"
#include "tool/netlink_utl.h"

struct standin_req {
    uint32_t cmd;
    uint32_t len;
    uint32_t reply_size;
    uint64_t reply_addr;
    const uint8_t *payload;
    pid_t pid;
};

struct standin_answer {
    bool silent;
    int32_t result;
    std::vector<uint8_t> data;  // written into the reply buffer
};

struct standin_instance {
    std::string name, file;
    bool has_modinfo;
    int32_t version;
    std::string compile_time;
    uint32_t flags;
    std::vector<int> map_fds;  // the stand-in's own references
};

struct standin_func {
    std::string name;  // or the id, for id lists
    uint32_t id;
    std::string function;
};

// A request's key: the command, and for the ioctl commands the sub-command.
typedef std::pair<uint32_t, int64_t> standin_key;

struct standin_state {
    int fd;
    uint16_t family_id;
    FILE *log;
    int32_t version;
    std::vector<standin_instance> instances;
    std::vector<std::string> namemaps;
    std::vector<int> namemap_fds;     // our reference to each name map's map, or -1
    std::vector<uint32_t> namemap_ids;  // its id, 0 without a map
    std::vector<standin_func> namefuncs, idfuncs, evobs;
    std::string runtext;
    int32_t use_impl, use_base;
    // Fault injection, by key.
    std::map<standin_key, int32_t> forced;
    std::map<standin_key, bool> silent;
    std::map<standin_key, int32_t> claim;
    std::map<standin_key, std::vector<uint8_t>> rawreply;
    std::map<standin_key, uint32_t> replylen;
    std::map<standin_key, uint32_t> delay_ms;
    std::map<standin_key, int> signal;
    std::map<standin_key, std::vector<uint16_t>> prefix, predgram;
    std::map<standin_key, uint16_t> replytype;
    std::map<standin_key, bool> vanish;
};

typedef void (*standin_cmd_fn)(standin_state *st, const standin_req *req, standin_answer *ans);

static uint16_t get16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static uint32_t get32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// The module's own result codes.
#define STANDIN_RESULT_FAILED (-1999)
#define STANDIN_RESULT_BAD_PARAM (-1998)
#define STANDIN_RESULT_NO_SUCH (-1997)
#define STANDIN_RESULT_PERMISSION (-1993)

static void standin_log(standin_state *st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A name field of a request: at most width bytes, zero-terminated inside.
static bool standin_name(const uint8_t *p, size_t width, std::string *out)
{
    const void *z = memchr(p, 0, width);
    if (!z)
        return false;
    out->assign((const char *)p, (size_t)((const uint8_t *)z - p));
    return true;
}

static void standin_put_name(std::vector<uint8_t> *d, size_t at, const std::string &s, size_t width)
{
    memcpy(d->data() + at, s.data(), s.size() < width ? s.size() : width);
}

static standin_instance *standin_find_instance(standin_state *st, const std::string &name)
{
    for (auto &i : st->instances)
        if (i.name == name)
            return &i;
    return nullptr;
}

static void standin_version(standin_state *st, const standin_req *req, standin_answer *ans)
{
    ans->result = st->version;
}

static void standin_use_count(standin_state *st, const standin_req *req, standin_answer *ans)
{
    int32_t *c = req->cmd <= 2 ? &st->use_impl : &st->use_base;
    bool inc = req->cmd == 2 || req->cmd == 4;
    if (!inc && *c == 0) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    *c += inc ? 1 : -1;
    ans->result = *c;
}

static void standin_ksym(standin_state *st, const standin_req *req, standin_answer *ans)
{
    if (req->len != 16) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    uint32_t id, pad;
    uint64_t addr;
    memcpy(&id, req->payload, 4);
    memcpy(&pad, req->payload + 4, 4);
    memcpy(&addr, req->payload + 8, 8);
    standin_log(st, "ksym %s id=%u addr=0x%llx%s", req->cmd == 0x10000 ? "kfunc" : "khelper", id,
                (unsigned long long)addr, pad ? " pad-not-zero" : "");
    ans->result = 0;
}

static void standin_unload(standin_state *st, const standin_req *req, standin_answer *ans)
{
    std::string name;
    if (req->len != 208 || !standin_name(req->payload, 32, &name)) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    // Only the name is set: an all-zero header unloads everything, so a
    // header with bytes behind an empty (or any) name is refused.
    for (size_t i = name.size(); i < 208; i++)
        if (req->payload[i] != 0) {
            standin_log(st, "unload-bad byte %zu not zero", i);
            ans->result = STANDIN_RESULT_BAD_PARAM;
            return;
        }
    if (name.empty()) {
        for (auto &i : st->instances)
            for (int fd : i.map_fds)
                close(fd);
        st->instances.clear();
        ans->result = 0;
        return;
    }
    for (size_t i = 0; i < st->instances.size(); i++) {
        if (st->instances[i].name == name) {
            for (int fd : st->instances[i].map_fds)
                close(fd);
            st->instances.erase(st->instances.begin() + (long)i);
            ans->result = 0;
            return;
        }
    }
    ans->result = STANDIN_RESULT_NO_SUCH;
}

static void standin_run(standin_state *st, const standin_req *req, standin_answer *ans)
{
    uint32_t argc;
    if (req->len != 2052) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    memcpy(&argc, req->payload, 4);
    std::vector<std::string> words;
    for (uint32_t i = 0; i < 16; i++) {
        std::string w;
        if (!standin_name(req->payload + 4 + 128 * i, 128, &w) || (i >= argc && !w.empty())) {
            ans->result = STANDIN_RESULT_BAD_PARAM;
            return;
        }
        if (i < argc)
            words.push_back(w);
    }
    std::string joined;
    for (auto &w : words)
        joined += (joined.empty() ? "" : " ") + w;
    standin_log(st, "run argc=%u words=%s", argc, joined.c_str());
    if (argc < 1 || argc > 16 || !standin_find_instance(st, words[0])) {
        ans->result = STANDIN_RESULT_NO_SUCH;
        return;
    }
    std::string text = st->runtext.empty() ? "ran " + joined + "\n" : st->runtext;
    ans->data.assign(text.begin(), text.end());
    if (st->runtext.empty() || st->runtext.find('\0') == std::string::npos)
        ans->data.push_back(0);
    ans->result = 0;
}

static void standin_funcs(const std::vector<standin_func> &list, bool by_name, standin_answer *ans)
{
    const size_t rec = by_name ? 64 + sizeof(void *) : (sizeof(void *) == 8 ? 48 : 40);
    ans->data.assign(rec * list.size(), 0);
    for (size_t i = 0; i < list.size(); i++) {
        if (by_name) {
            standin_put_name(&ans->data, rec * i, list[i].name, 32);
            standin_put_name(&ans->data, rec * i + 32, list[i].function, 32);
        } else {
            memcpy(ans->data.data() + rec * i, &list[i].id, 4);
            standin_put_name(&ans->data, rec * i + 4, list[i].function, 32);
        }
    }
    ans->result = (int32_t)ans->data.size();
}

static void standin_loader_ioctl(standin_state *st, const standin_req *req, standin_answer *ans)
{
    uint32_t sub, len;
    if (req->len < 8) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    memcpy(&sub, req->payload, 4);
    memcpy(&len, req->payload + 4, 4);
    if (8 + (uint64_t)len != req->len) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    std::string name;
    switch (sub) {
    case 0:
        ans->data.assign(68 * st->instances.size(), 0);
        for (size_t i = 0; i < st->instances.size(); i++) {
            standin_put_name(&ans->data, 68 * i, st->instances[i].name, 32);
            standin_put_name(&ans->data, 68 * i + 32, st->instances[i].file, 36);
        }
        ans->result = (int32_t)ans->data.size();
        break;
    case 1:
        if (len != 68 || !standin_name(req->payload + 8, 32, &name) || name.empty()) {
            ans->result = STANDIN_RESULT_BAD_PARAM;
            break;
        }
        ans->result = standin_find_instance(st, name) ? 0 : STANDIN_RESULT_NO_SUCH;
        break;
    case 2:
        standin_funcs(st->namefuncs, true, ans);
        break;
    case 3:
        standin_funcs(st->idfuncs, false, ans);
        break;
    case 4:
        standin_funcs(st->evobs, false, ans);
        break;
    default:
        ans->result = STANDIN_RESULT_BAD_PARAM;
    }
}

static int standin_pidfd_getfd(pid_t pid, int fd)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return -1;
    int r = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    close(pidfd);
    return r;
}

// Whether one of our descriptors is a bpf map (and not a program, a link or
// any other file).
static bool standin_is_map(int fd)
{
    char link[64], target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = 0;
    return strcmp(target, "anon_inode:bpf-map") == 0;
}

// Our own reference to a map descriptor of the sender, or -1 when the
// descriptor cannot be taken or is not a map.
static int standin_take_map(standin_state *st, pid_t pid, uint32_t fd)
{
    int own = standin_pidfd_getfd(pid, (int)fd);
    if (own < 0) {
        standin_log(st, "bad-fd %u", fd);
        return -1;
    }
    if (!standin_is_map(own)) {
        standin_log(st, "not-a-map %u", fd);
        close(own);
        return -1;
    }
    return own;
}

// "type/key/value/max/id" of the map behind one of our descriptors.
static std::string standin_map_info(int fd)
{
    uint8_t info[256];
    memset(info, 0, sizeof info);
    bpfsys_info_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.bpf_fd = (uint32_t)fd;
    attr.info_len = sizeof info;
    attr.info = (uint64_t)(uintptr_t)info;
    if (syscall(SYS_bpf, BPFSYS_OBJ_GET_INFO_BY_FD, &attr, sizeof attr) < 0)
        return "not-a-map";
    bpfsys_map_info_rec m;
    memcpy(&m, info, sizeof m);
    char b[128];
    snprintf(b, sizeof b, "%u/%u/%u/%u/%u", m.type, m.key_size, m.value_size, m.max_entries, m.id);
    return b;
}

// Name name maps the map behind own (our reference, or -1 for none) of that id.
static void standin_set_namemap(standin_state *st, const std::string &name, int own, uint32_t id)
{
    for (size_t i = 0; i < st->namemaps.size(); i++)
        if (st->namemaps[i] == name) {
            if (st->namemap_fds[i] >= 0)
                close(st->namemap_fds[i]);
            st->namemap_fds[i] = own;
            st->namemap_ids[i] = id;
            return;
        }
    st->namemaps.push_back(name);
    st->namemap_fds.push_back(own);
    st->namemap_ids.push_back(id);
}

// A new array map of one 4-byte entry for a preset name map, and its id.
static int standin_new_map(uint32_t *id)
{
    uint8_t attr[72];
    memset(attr, 0, sizeof attr);
    bpfsys_map_create_attr a;
    memset(&a, 0, sizeof a);
    a.map_type = 2;  // array
    a.key_size = 4;
    a.value_size = 4;
    a.max_entries = 1;
    memcpy(attr, &a, sizeof a);
    int fd = (int)syscall(SYS_bpf, BPFSYS_MAP_CREATE, attr, sizeof attr);
    *id = 0;
    if (fd < 0)
        return -1;
    std::string info = standin_map_info(fd);
    *id = (uint32_t)strtoul(info.substr(info.rfind('/') + 1).c_str(), nullptr, 10);
    return fd;
}

static void standin_module_ioctl(standin_state *st, const standin_req *req, standin_answer *ans)
{
    std::string module, name;
    uint32_t sub, len;
    if (req->len < 40 || !standin_name(req->payload, 32, &module)) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    memcpy(&sub, req->payload + 32, 4);
    memcpy(&len, req->payload + 36, 4);
    if (40 + (uint64_t)len != req->len) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    const uint8_t *data = req->payload + 40;
    if (module == "kbase.khelper") {
        switch (sub) {
        case 0:
        case 1:
            if (len != 36 || !standin_name(data, 32, &name)) {
                ans->result = STANDIN_RESULT_BAD_PARAM;
                return;
            }
            if (sub == 0) {
                uint32_t fd;
                memcpy(&fd, data + 32, 4);
                int own = name.empty() ? -1 : standin_take_map(st, req->pid, fd);
                if (own < 0) {
                    ans->result = STANDIN_RESULT_BAD_PARAM;
                    return;
                }
                std::string info = standin_map_info(own);
                standin_log(st, "namemap add %s map=%s", name.c_str(), info.c_str());
                // A name registered again names the new map.
                standin_set_namemap(st, name, own, (uint32_t)strtoul(info.substr(info.rfind('/') + 1).c_str(), nullptr, 10));
                ans->result = 0;
                return;
            }
            for (size_t i = 0; i < st->namemaps.size(); i++)
                if (st->namemaps[i] == name) {
                    if (st->namemap_fds[i] >= 0)
                        close(st->namemap_fds[i]);
                    st->namemaps.erase(st->namemaps.begin() + (long)i);
                    st->namemap_fds.erase(st->namemap_fds.begin() + (long)i);
                    st->namemap_ids.erase(st->namemap_ids.begin() + (long)i);
                    ans->result = 0;
                    return;
                }
            ans->result = STANDIN_RESULT_NO_SUCH;
            return;
        case 2:
            ans->data.assign(36 * st->namemaps.size(), 0);
            for (size_t i = 0; i < st->namemaps.size(); i++) {
                standin_put_name(&ans->data, 36 * i, st->namemaps[i], 32);
                put32(ans->data.data() + 36 * i + 32, st->namemap_ids[i]);
            }
            ans->result = (int32_t)ans->data.size();
            return;
        }
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    standin_instance *inst = standin_find_instance(st, module);
    if (sub != 1000001) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    if (!inst || !inst->has_modinfo) {
        ans->result = STANDIN_RESULT_NO_SUCH;
        return;
    }
    ans->data.assign(36, 0);
    memcpy(ans->data.data(), &inst->version, 4);
    standin_put_name(&ans->data, 4, inst->compile_time, 32);
    ans->result = 0;
}

// This build's processor, as a compiled container names it.
#if defined(__aarch64__)
#define STANDIN_MACHINE 183
#elif defined(__arm__)
#define STANDIN_MACHINE 40
#else
#define STANDIN_MACHINE 62
#endif

static uint64_t standin_fnv(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Why an image is not a converted container compiled for this processor, or
// NULL when it is one: an ELF64 little-endian file with e_machine of this
// build and a section named ".qel.depends".
static const char *standin_check_container(const uint8_t *img, uint64_t len)
{
    if (len < 64 || memcmp(img, "\x7f" "ELF", 4) != 0 || img[4] != 2 || img[5] != 1)
        return "not an ELF64 little-endian image";
    if (get16(img + 18) != STANDIN_MACHINE)
        return "not compiled for this processor";
    uint64_t shoff;
    memcpy(&shoff, img + 40, 8);
    uint16_t shentsize = get16(img + 58), shnum = get16(img + 60), shstrndx = get16(img + 62);
    if (shentsize != 64 || shstrndx >= shnum || shoff > len || (uint64_t)shnum * 64 > len - shoff)
        return "bad section header table";
    const uint8_t *strh = img + shoff + 64ull * shstrndx;
    uint64_t str_off, str_size;
    memcpy(&str_off, strh + 24, 8);
    memcpy(&str_size, strh + 32, 8);
    if (str_off > len || str_size > len - str_off)
        return "bad string table";
    for (uint16_t i = 0; i < shnum; i++) {
        uint32_t name = get32(img + shoff + 64ull * i);
        static const char want[] = ".qel.depends";
        if (name < str_size && str_size - name >= sizeof want &&
            memcmp(img + str_off + name, want, sizeof want) == 0)
            return nullptr;
    }
    return "no .qel.depends section";
}

// The number of maps of a container: the symbols of its "maps" section
// (section symbols not counted); 0 without one.
static uint32_t standin_count_maps(const uint8_t *img, uint64_t len)
{
    uint64_t shoff;
    memcpy(&shoff, img + 40, 8);
    const uint16_t shnum = get16(img + 60), shstrndx = get16(img + 62);
    const uint8_t *strh = img + shoff + 64ull * shstrndx;
    uint64_t str_off, str_size;
    memcpy(&str_off, strh + 24, 8);
    memcpy(&str_size, strh + 32, 8);
    int maps = -1;
    for (uint16_t i = 0; i < shnum && maps < 0; i++) {
        uint32_t name = get32(img + shoff + 64ull * i);
        if (name < str_size && str_size - name >= 5 && memcmp(img + str_off + name, "maps", 5) == 0)
            maps = i;
    }
    uint32_t count = 0;
    for (uint16_t i = 0; i < shnum && maps >= 0; i++) {
        const uint8_t *h = img + shoff + 64ull * i;
        if (get32(h + 4) != 2 /* SHT_SYMTAB */)
            continue;
        uint64_t off, size;
        memcpy(&off, h + 24, 8);
        memcpy(&size, h + 32, 8);
        if (off > len || size > len - off)
            continue;
        for (uint64_t at = off; at + 24 <= off + size; at += 24)
            if (get16(img + at + 6) == (uint16_t)maps && (img[at + 4] & 0xf) != 3 /* STT_SECTION */)
                count++;
    }
    return count;
}

static void standin_load_bare(standin_state *st, const standin_req *req, standin_answer *ans)
{
    uint64_t size;
    if (req->len < 8 || (memcpy(&size, req->payload, 8), size != req->len - 8)) {
        ans->result = STANDIN_RESULT_BAD_PARAM;
        return;
    }
    standin_log(st, "load-bare size=%llu fnv=%016llx", (unsigned long long)size,
                (unsigned long long)standin_fnv(req->payload + 8, size));
    ans->result = 0;
}

static void standin_load_qel(standin_state *st, const standin_req *req, standin_answer *ans)
{
    ans->result = STANDIN_RESULT_BAD_PARAM;
    std::string name, file;
    if (req->len < 208 || !standin_name(req->payload, 32, &name) || !standin_name(req->payload + 32, 32, &file))
        return;
    uint32_t flags = get32(req->payload + 64), n = get32(req->payload + 68);
    uint64_t len;
    memcpy(&len, req->payload + 200, 8);
    if (n > 32 || len != req->len - 208) {
        standin_log(st, "load-bad header");
        return;
    }
    for (uint32_t i = n; i < 32; i++)
        if (get32(req->payload + 72 + 4 * i) != 0) {
            standin_log(st, "load-bad unused descriptor not zero");
            return;
        }
    const uint8_t *img = req->payload + 208;
    const char *why = standin_check_container(img, len);
    if (why) {
        standin_log(st, "load-bad %s", why);
        return;
    }
    // Native code indexes its map table by map number: every map needs its
    // descriptor.
    const uint32_t maps_wanted = standin_count_maps(img, len);
    if (n < maps_wanted) {
        standin_log(st, "load-bad %u descriptors for %u maps", n, maps_wanted);
        return;
    }
    if (name.empty() || !(flags & 1)) {
        standin_log(st, "load-bad %s", name.empty() ? "empty instance name" : "flag bit 0 clear");
        return;
    }
    standin_instance *old = standin_find_instance(st, name);
    if (old && !(flags & 2)) {
        ans->result = -1996;
        return;
    }
    standin_instance inst{name, file, false, 0, "", flags, {}};
    std::string maps;
    for (uint32_t i = 0; i < n; i++) {
        int fd = standin_take_map(st, req->pid, get32(req->payload + 72 + 4 * i));
        if (fd < 0) {
            for (int own : inst.map_fds)
                close(own);
            return;
        }
        maps += " map" + std::to_string(i) + "=" + standin_map_info(fd);
        inst.map_fds.push_back(fd);
    }
    standin_log(st, "load instance=%s file=%s flags=%u size=%llu fnv=%016llx maps=%u%s", name.c_str(),
                file.c_str(), flags, (unsigned long long)len, (unsigned long long)standin_fnv(img, len),
                n, maps.c_str());
    if (old) {
        for (int fd : old->map_fds)
            close(fd);
        *old = inst;
    } else {
        st->instances.push_back(inst);
    }
    ans->result = 0;
}

// The module's commands as this stand-in knows them.
static const struct {
    uint32_t cmd;
    standin_cmd_fn fn;
} standin_cmds[] = {
    {0, standin_version},
    {1, standin_use_count},
    {2, standin_use_count},
    {3, standin_use_count},
    {4, standin_use_count},
    {0x10000, standin_ksym},
    {0x20000, standin_ksym},
    {0x30000, standin_load_bare},
    {0x30001, standin_load_qel},
    {0x30002, standin_unload},
    {0x30003, standin_run},
    {0x30004, standin_loader_ioctl},
    {0x30005, standin_module_ioctl},
};
// Framing faults get a result no real command gives.
#define STANDIN_RESULT_BAD_FRAME (-2099)


static void standin_log(standin_state *st, const char *fmt, ...)
{
    if (!st->log)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(st->log, fmt, ap);
    va_end(ap);
    fputc('\n', st->log);
    fflush(st->log);
}

static void standin_send(standin_state *st, const sockaddr_nl *to, const uint8_t *msg, size_t n)
{
    if (sendto(st->fd, msg, n, 0, (const sockaddr *)to, sizeof *to) != (ssize_t)n)
        standin_log(st, "send-failed errno=%d", errno);
}

// The controller's answer to a family lookup, or NLMSG_ERROR with -ENOENT.
static void standin_lookup(standin_state *st, const sockaddr_nl *from, const uint8_t *m, size_t n)
{
    // The lookup's headers and its name attribute, then the name.
    netlink_ctrl_head q;
    memset(&q, 0, sizeof q);
    memcpy(&q, m, n < sizeof q ? n : sizeof q);
    const uint32_t len = q.nl.nlmsg_len;
    const uint16_t attr_len = q.first.nla_len;
    const char *bad = nullptr;
    if (n < sizeof q || len != n)
        bad = "length";
    else if (q.nl.nlmsg_flags != NLM_F_REQUEST)
        bad = "header";
    else if (q.genl.cmd != CTRL_CMD_GETFAMILY || q.genl.version != 1 || q.genl.reserved != 0)
        bad = "genl";
    else if (q.first.nla_type != CTRL_ATTR_FAMILY_NAME || attr_len < sizeof q.first + 1 ||
             offsetof(netlink_ctrl_head, first) + NLA_ALIGN((uint32_t)attr_len) != len ||
             m[offsetof(netlink_ctrl_head, first) + attr_len - 1] != 0 ||
             strlen((const char *)m + sizeof q) + sizeof q.first + 1 != attr_len)
        bad = "attribute";
    if (bad) {
        standin_log(st, "bad-lookup %s", bad);
        return;
    }
    const char *name = (const char *)m + sizeof q;
    standin_log(st, "lookup %s", name);

    alignas(4) uint8_t r[64];
    memset(r, 0, sizeof r);
    if (strcmp(name, ZAV_NL_FAMILY) != 0) {
        // nlmsgerr: the error, then the request's header.
        struct {
            nlmsghdr nl;
            nlmsgerr err;
        } e;
        static_assert(sizeof e == 36);
        memset(&e, 0, sizeof e);
        e.nl.nlmsg_len = sizeof e;
        e.nl.nlmsg_type = NLMSG_ERROR;
        e.nl.nlmsg_seq = q.nl.nlmsg_seq;
        e.nl.nlmsg_pid = from->nl_pid;
        e.err.error = -ENOENT;
        e.err.msg = q.nl;
        memcpy(r, &e, sizeof e);
        standin_send(st, from, r, sizeof e);
        return;
    }
    // The family's name, then its id.
    netlink_ctrl_head h;
    memset(&h, 0, sizeof h);
    h.first.nla_len = (uint16_t)(sizeof h.first + strlen(ZAV_NL_FAMILY) + 1);
    h.first.nla_type = CTRL_ATTR_FAMILY_NAME;
    memcpy(r + sizeof h, ZAV_NL_FAMILY, strlen(ZAV_NL_FAMILY) + 1);
    uint32_t off = offsetof(netlink_ctrl_head, first) + NLA_ALIGN((uint32_t)h.first.nla_len);
    netlink_u16_attr id;
    memset(&id, 0, sizeof id);
    id.hdr.nla_len = sizeof id;
    id.hdr.nla_type = CTRL_ATTR_FAMILY_ID;
    id.value = (uint16_t)st->family_id;
    memcpy(r + off, &id, sizeof id);
    off += NLA_ALIGN((uint32_t)sizeof id);
    h.nl.nlmsg_len = off;
    h.nl.nlmsg_type = GENL_ID_CTRL;
    h.nl.nlmsg_seq = q.nl.nlmsg_seq;
    h.nl.nlmsg_pid = from->nl_pid;
    h.genl.cmd = CTRL_CMD_NEWFAMILY;
    h.genl.version = 2;
    memcpy(r, &h, sizeof h);
    standin_send(st, from, r, off);
}

static const char *standin_check_frame(const standin_state *st, const uint8_t *m, size_t n,
                                       standin_req *req)
{
    if (n < ZAV_NL_HDR_SIZE + 16)
        return "short";
    zav_nl_msg h;
    memcpy(&h, m, sizeof h);
    uint32_t len = h.nl.nlmsg_len;
    if (len != n)
        return "nlmsg_len";
    if (h.nl.nlmsg_type != st->family_id)
        return "nlmsg_type";
    if (h.nl.nlmsg_flags != NLM_F_REQUEST)
        return "nlmsg_flags";
    if (h.nl.nlmsg_pid == 0)
        return "nlmsg_pid";
    if (h.genl.cmd != 1 || h.genl.version != 0 || h.genl.reserved != 0)
        return "genl";
    req->cmd = h.command;
    req->len = h.payload_len;
    req->reply_size = h.reply_size;
    req->reply_addr = (uintptr_t)h.reply_buf;
    req->payload = m + ZAV_NL_HDR_SIZE;
    req->pid = (pid_t)h.nl.nlmsg_pid;
    if (req->len > n || ZAV_NL_MSG_SIZE(req->len) != len)
        return "payload length";
    for (size_t i = ZAV_NL_HDR_SIZE + req->len; i < n; i++)
        if (m[i] != 0)
            return "tail";
    if ((req->reply_size == 0) != (req->reply_addr == 0))
        return "reply buffer";
    return nullptr;
}

static standin_key standin_req_key(const standin_req *req)
{
    uint32_t sub;
    if (req->cmd == 0x30004 && req->len >= 8) {
        memcpy(&sub, req->payload, 4);
        return {req->cmd, sub};
    }
    if (req->cmd == 0x30005 && req->len >= 40) {
        memcpy(&sub, req->payload + 32, 4);
        return {req->cmd, sub};
    }
    return {req->cmd, -1};
}

// sender: the credentials the kernel gave the datagram (pid 0 when none came).
static void standin_request(standin_state *st, const sockaddr_nl *from, const ucred *sender, const uint8_t *m,
                            size_t n)
{
    standin_req req;
    memset(&req, 0, sizeof req);
    standin_answer ans{false, STANDIN_RESULT_FAILED, {}};
    uint32_t reply_len = ZAV_NL_REPLY_SIZE;
    uint32_t delay = 0;
    int signo = 0;
    std::vector<uint16_t> prefix, predgram;
    uint16_t reply_type = st->family_id;
    bool vanish = false;
    const char *bad = standin_check_frame(st, m, n, &req);
    if (bad) {
        standin_log(st, "bad-frame %s", bad);
        ans.result = STANDIN_RESULT_BAD_FRAME;
    } else if (sender->pid <= 0 || req.pid != sender->pid) {
        // Only the sender's own memory and descriptors are the module's to
        // touch: another process named in the header is not.
        standin_log(st, "bad-sender claimed=%d sender=%d uid=%u", (int)req.pid, (int)sender->pid,
                    (unsigned)sender->uid);
        ans.result = STANDIN_RESULT_PERMISSION;
        req.pid = sender->pid;
    } else {
        req.pid = sender->pid;
        std::string hex;
        for (uint32_t i = 0; i < req.len; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", req.payload[i]);
            hex += b;
        }
        standin_log(st, "req cmd=0x%x len=%u reply_size=%u payload=%s", req.cmd, req.len,
                    req.reply_size, hex.c_str());
        standin_key key = standin_req_key(&req);
        // A request refused by injection changes nothing the module holds.
        bool refused = false;
        for (standin_key k : {standin_key(req.cmd, -1), key}) {
            auto f = st->forced.find(k);
            if (f != st->forced.end() && f->second < 0)
                refused = true;
        }
        for (const auto &row : standin_cmds)
            if (row.cmd == req.cmd && !refused)
                row.fn(st, &req, &ans);
        for (standin_key k : {standin_key(req.cmd, -1), key}) {
            auto raw = st->rawreply.find(k);
            if (raw != st->rawreply.end()) {
                ans.data = raw->second;
                ans.result = (int32_t)ans.data.size();
            }
            auto f = st->forced.find(k);
            if (f != st->forced.end())
                ans.result = f->second;
            if (st->silent.count(k))
                ans.silent = true;
            auto c = st->claim.find(k);
            if (c != st->claim.end())
                ans.result = c->second;
            auto rl = st->replylen.find(k);
            if (rl != st->replylen.end())
                reply_len = rl->second;
            auto d = st->delay_ms.find(k);
            if (d != st->delay_ms.end())
                delay = d->second;
            auto sg = st->signal.find(k);
            if (sg != st->signal.end())
                signo = sg->second;
            auto pf = st->prefix.find(k);
            if (pf != st->prefix.end())
                prefix = pf->second;
            auto pd = st->predgram.find(k);
            if (pd != st->predgram.end())
                predgram = pd->second;
            auto rt = st->replytype.find(k);
            if (rt != st->replytype.end())
                reply_type = rt->second;
            if (st->vanish.count(k))
                vanish = true;
        }
    }
    if (ans.silent) {
        standin_log(st, "silent");
        return;
    }
    if (!ans.data.empty() && req.reply_size && req.pid > 0) {
        size_t k = ans.data.size() < req.reply_size ? ans.data.size() : req.reply_size;
        iovec local = {ans.data.data(), k};
        iovec remote = {(void *)(uintptr_t)req.reply_addr, k};
        if (process_vm_writev(req.pid, &local, 1, &remote, 1, 0) != (ssize_t)k)
            standin_log(st, "vm-write-failed errno=%d", errno);
    }
    if (signo && req.pid > 0) {
        standin_log(st, "signal %d", signo);
        kill(req.pid, signo);
    }
    if (delay) {
        standin_log(st, "delay %u", delay);
        usleep(delay * 1000u);
    }
    // The reply carries the request's sequence number, as the kernel's
    // generic netlink replies do.
    nlmsghdr rh;
    memset(&rh, 0, sizeof rh);
    if (n >= offsetof(nlmsghdr, nlmsg_pid))
        memcpy(&rh, m, offsetof(nlmsghdr, nlmsg_pid));
    const uint32_t seq = rh.nlmsg_seq;
    // Messages that answer nothing: a bare netlink header each.
    auto header = [&](uint8_t *at, uint32_t len, uint16_t type) {
        nlmsghdr hd;
        memset(&hd, 0, sizeof hd);
        hd.nlmsg_len = len;
        hd.nlmsg_type = type;
        hd.nlmsg_seq = seq;
        hd.nlmsg_pid = from->nl_pid;
        memcpy(at, &hd, sizeof hd);
    };
    for (uint16_t type : predgram) {
        uint8_t h[16];
        header(h, 16, type);
        standin_log(st, "message type=%u", type);
        standin_send(st, from, h, sizeof h);
    }
    const size_t front = 16 * prefix.size();
    std::vector<uint8_t> r(front + (reply_len < 256 ? 256 : reply_len), 0);
    for (size_t i = 0; i < prefix.size(); i++) {
        header(r.data() + 16 * i, 16, prefix[i]);
        standin_log(st, "message type=%u", prefix[i]);
    }
    header(r.data() + front, reply_len, reply_type);
    memcpy(r.data() + front + offsetof(zav_nl_reply, result), &ans.result, sizeof ans.result);
    standin_send(st, from, r.data(), front + reply_len);
    if (vanish) {
        // The port goes with the socket, before anything else is done.
        close(st->fd);
        standin_log(st, "vanished");
        _exit(0);
    }
}

static uint32_t standin_pid_max(void)
{
    unsigned v = 4194304;
    FILE *f = fopen("/proc/sys/kernel/pid_max", "r");
    if (f) {
        if (fscanf(f, "%u", &v) != 1)
            v = 4194304;
        fclose(f);
    }
    return v;
}

static int standin_bind(standin_state *st, uint32_t port)
{
    sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    const uint32_t base = standin_pid_max() + 1;
    for (int tries = 0; tries < 1000; tries++) {
        a.nl_pid = port ? port : base + (uint32_t)((getpid() * 7919u + (unsigned)tries * 104729u) % 1000000u);
        if (bind(st->fd, (sockaddr *)&a, sizeof a) == 0)
            return (int)a.nl_pid;
        if (port)
            break;
    }
    return -1;
}

// "CMD" or "CMD.SUB", numbers in C notation.
static bool standin_parse_key(const char *s, standin_key *k, const char **rest)
{
    char *end;
    k->first = (uint32_t)strtoul(s, &end, 0);
    k->second = -1;
    if (end == s)
        return false;
    if (*end == '.') {
        const char *p = end + 1;
        k->second = (int64_t)strtoul(p, &end, 0);
        if (end == p)
            return false;
    }
    *rest = end;
    return true;
}

static std::vector<std::string> standin_words(const std::string &line, size_t max)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size() && w.size() + 1 < max) {
        while (i < line.size() && line[i] == ' ')
            i++;
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            w.push_back(line.substr(i, j - i));
        i = j;
    }
    while (i < line.size() && line[i] == ' ')
        i++;
    if (i < line.size())
        w.push_back(line.substr(i));
    return w;
}

static std::string standin_unescape(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            o += '\n';
            i++;
        } else {
            o += s[i];
        }
    }
    return o;
}

static bool standin_load_state(standin_state *st, const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    char buf[8192];
    bool ok = true;
    while (ok && fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::vector<std::string> w = standin_words(line, line.rfind("runtext", 0) == 0 ? 2 : 4);
        if (w.empty())
            continue;
        const std::string &op = w[0];
        standin_key k;
        const char *rest;
        if (op == "instance" && w.size() >= 2) {
            st->instances.push_back({w[1], w.size() > 2 ? w[2] : "", false, 0, "", 0, {}});
        } else if (op == "namemap" && w.size() == 2) {
            uint32_t id;
            int fd = standin_new_map(&id);
            standin_set_namemap(st, w[1], fd, id);
        } else if (op == "namefunc" && w.size() == 3) {
            st->namefuncs.push_back({w[1], 0, w[2]});
        } else if ((op == "idfunc" || op == "evob") && w.size() == 3) {
            (op == "idfunc" ? st->idfuncs : st->evobs)
                .push_back({"", (uint32_t)strtoul(w[1].c_str(), nullptr, 0), w[2]});
        } else if (op == "modinfo" && w.size() == 4) {
            standin_instance *i = standin_find_instance(st, w[1]);
            if (!i) {
                st->instances.push_back({w[1], "", false, 0, "", 0, {}});
                i = &st->instances.back();
            }
            i->has_modinfo = true;
            i->version = (int32_t)strtol(w[2].c_str(), nullptr, 0);
            i->compile_time = w[3];
        } else if (op == "runtext" && w.size() == 2) {
            st->runtext = standin_unescape(w[1]);
        } else if (op == "runfill" && w.size() == 3) {
            st->runtext.assign(strtoul(w[1].c_str(), nullptr, 0), w[2][0]);
        } else if (op == "usecount" && w.size() == 3) {
            (w[1] == "impl" ? st->use_impl : st->use_base) = (int32_t)strtol(w[2].c_str(), nullptr, 0);
        } else if ((op == "answer" || op == "claim" || op == "replylen" || op == "delay" || op == "signal") &&
                   w.size() == 3 &&
                   standin_parse_key(w[1].c_str(), &k, &rest) && !*rest) {
            long v = strtol(w[2].c_str(), nullptr, 0);
            if (op == "answer")
                st->forced[k] = (int32_t)v;
            else if (op == "claim")
                st->claim[k] = (int32_t)v;
            else if (op == "delay")
                st->delay_ms[k] = (uint32_t)v;
            else if (op == "signal")
                st->signal[k] = (int)v;
            else
                st->replylen[k] = (uint32_t)v;
        } else if ((op == "prefix" || op == "predgram") && w.size() == 3 &&
                   standin_parse_key(w[1].c_str(), &k, &rest) && !*rest) {
            std::vector<uint16_t> types;
            size_t at = 0;
            while (at < w[2].size()) {
                size_t comma = w[2].find(',', at);
                if (comma == std::string::npos)
                    comma = w[2].size();
                types.push_back((uint16_t)strtoul(w[2].substr(at, comma - at).c_str(), nullptr, 0));
                at = comma + 1;
            }
            (op == "prefix" ? st->prefix : st->predgram)[k] = types;
        } else if (op == "replytype" && w.size() == 3 && standin_parse_key(w[1].c_str(), &k, &rest) && !*rest) {
            st->replytype[k] = (uint16_t)strtoul(w[2].c_str(), nullptr, 0);
        } else if (op == "silent" && w.size() == 2 && standin_parse_key(w[1].c_str(), &k, &rest) && !*rest) {
            st->silent[k] = true;
        } else if (op == "vanish" && w.size() == 2 && standin_parse_key(w[1].c_str(), &k, &rest) && !*rest) {
            st->vanish[k] = true;
        } else if (op == "rawreply" && w.size() == 3 && standin_parse_key(w[1].c_str(), &k, &rest) && !*rest) {
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i + 1 < w[2].size(); i += 2)
                bytes.push_back((uint8_t)strtoul(w[2].substr(i, 2).c_str(), nullptr, 16));
            st->rawreply[k] = bytes;
        } else {
            fprintf(stderr, "zav_standin: bad state line: %s\n", line.c_str());
            ok = false;
        }
    }
    fclose(f);
    return ok;
}

int main(int argc, char **argv)
{
    standin_state st;
    st.fd = -1;
    st.family_id = 0x1d;
    st.log = nullptr;
    st.version = 1;
    st.use_impl = st.use_base = 0;
    uint32_t port = 0;
    // Every name map holds a map descriptor: room for more than 1024.
    rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        standin_key key;
        const char *rest;
        if (a == "--port" && v) {
            port = (uint32_t)strtoul(v, nullptr, 0);
        } else if (a == "--family-id" && v) {
            st.family_id = (uint16_t)strtoul(v, nullptr, 0);
        } else if (a == "--log" && v) {
            st.log = fopen(v, "a");
        } else if (a == "--version" && v) {
            if (strcmp(v, "none") == 0)
                st.silent[{0, -1}] = true;
            else
                st.version = (int32_t)strtol(v, nullptr, 0);
        } else if (a == "--answer" && v && standin_parse_key(v, &key, &rest) && *rest == '=') {
            st.forced[key] = (int32_t)strtol(rest + 1, nullptr, 0);
        } else if (a == "--silent" && v && standin_parse_key(v, &key, &rest) && !*rest) {
            st.silent[key] = true;
        } else if (a == "--state" && v) {
            if (!standin_load_state(&st, v))
                return 2;
        } else {
            fprintf(stderr, "zav_standin: bad argument %s\n", argv[i]);
            return 2;
        }
        i++;
    }
    st.fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (st.fd < 0) {
        fprintf(stderr, "zav_standin: socket: %s\n", strerror(errno));
        return 1;
    }
    int bufsize = 64 << 20;
    setsockopt(st.fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof bufsize);
    // Each datagram comes with its sender's credentials.
    int one = 1;
    if (setsockopt(st.fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        fprintf(stderr, "zav_standin: SO_PASSCRED: %s\n", strerror(errno));
        return 1;
    }
    int bound = standin_bind(&st, port);
    if (bound < 0) {
        fprintf(stderr, "zav_standin: bind: %s\n", strerror(errno));
        return 1;
    }
    // Ready to receive before saying so: the tool's first request must be
    // answered soon after the port is out. The buffer is taken, not cleared:
    // a request touches only the pages it fills.
    const size_t buf_size = 64u << 20;
    uint8_t *buf = (uint8_t *)mmap(nullptr, buf_size, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED) {
        fprintf(stderr, "zav_standin: mmap: %s\n", strerror(errno));
        return 1;
    }
    printf("port %d\n", bound);
    fflush(stdout);

    for (;;) {
        sockaddr_nl from;
        memset(&from, 0, sizeof from);
        iovec iov = {buf, buf_size};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
        msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(st.fd, &mh, 0);
        ucred sender;
        memset(&sender, 0, sizeof sender);
        for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&mh) : nullptr; c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof sender))
                memcpy(&sender, CMSG_DATA(c), sizeof sender);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "zav_standin: recv: %s\n", strerror(errno));
            return 1;
        }
        nlmsghdr h;
        memset(&h, 0, sizeof h);
        memcpy(&h, buf, (size_t)n < sizeof h ? (size_t)n : sizeof h);
        if ((size_t)n >= offsetof(nlmsghdr, nlmsg_flags) && h.nlmsg_type == GENL_ID_CTRL)
            standin_lookup(&st, &from, buf, (size_t)n);
        else
            standin_request(&st, &from, &sender, buf, (size_t)n);
    }
}
