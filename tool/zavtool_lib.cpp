#include "tool/zavtool_lib.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/errcode_utl.h"
#include "base/file_utl.h"
#include "base/sprintf_utl.h"
#include "base/txt_utl.h"
#include "base/zq_arch.h"
#include "elf/bpf_helper_ids.h"
#include "elf/elf_utl.h"
#include "elf/vimbo_elf.h"
#include "elf/vimbo_qel_file.h"
#include "tool/bpfsys_utl.h"

static const char ZQ_MOD[] = "zavtool_lib";

// The red request-error line, with this file and the reporting line. The
// source line is deliberate, not debugging left behind: "[file:line] Error:
// text" is the line's fixed form, which the tool's tests match.
#define ZAVTOOL_ERR_LINE(text) printf("\e[31m[%s:%d] Error: %s\e[0m\r\n", ZQ_MOD, __LINE__, (text))

int _zavtool_simple_request(netlink_handle *h, uint32_t command, void *data, uint32_t len)
{
    return NetLink_Request(h, command, data, (int)len, nullptr, 0);
}

int ZAVTOOL_GetVersion(void)
{
    return NetLink_Call(_zavtool_simple_request, ZAV_CMD_VERSION, nullptr, 0);
}

// ---- Result texts ----

static const char *const zavtool_result_texts[] = {
    "base", "Failed", "Bad pararm", "No such", "Already exist", "No memroy", "Not ready",
    "Permission denied", "unknown",
};

const char *ZAVTOOL_ResultText(int r)
{
    static char number[32];
    if (r >= -1992) {
        snprintf(number, sizeof number, "%d", r);
        return number;
    }
    if (r >= -1999)
        return zavtool_result_texts[r + 2000];
    return "unknown";
}

// Why a request failed, for the lines that say so: no answer at all, or the
// result's text.
static const char *_zavtool_failure_text(int r)
{
    return r == ZQ_ERR_EMPTY ? "no answer from the module" : ZAVTOOL_ResultText(r);
}

// ---- Payload builders ----

// One request of cmd: the header of hdr_len bytes, then the len bytes of data.
static int _zavtool_request_after(netlink_handle *h, uint32_t cmd, const void *hdr, size_t hdr_len,
                                  const void *data, uint32_t len, void *reply, uint32_t reply_size)
{
    uint8_t *p = (uint8_t *)ZQ_MALLOC(hdr_len + (size_t)len);
    if (!p)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memcpy(p, hdr, hdr_len);
    if (len)
        memcpy(p + hdr_len, data, len);
    int r = NetLink_Request(h, cmd, p, (int)(hdr_len + len), reply, reply_size);
    ZQ_FREE(p);
    return r;
}

int _zavtool_loader_ioctl(netlink_handle *h, uint32_t sub, const void *data, uint32_t len,
                          void *reply, uint32_t reply_size)
{
    zav_loader_ioctl hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.sub = sub;
    hdr.len = len;
    return _zavtool_request_after(h, ZAV_CMD_LOADER_IOCTL, &hdr, sizeof hdr, data, len, reply, reply_size);
}

int _zavtool_module_ioctl(netlink_handle *h, const char *module, uint32_t sub, const void *data,
                          uint32_t len, void *reply, uint32_t reply_size)
{
    zav_module_ioctl hdr;
    memset(&hdr, 0, sizeof hdr);
    TXT_Strlcpy(hdr.module, module ? module : "", sizeof hdr.module);
    hdr.sub = sub;
    hdr.len = len;
    return _zavtool_request_after(h, ZAV_CMD_MODULE_IOCTL, &hdr, sizeof hdr, data, len, reply, reply_size);
}

// ---- Use counts, unloading ----

int ZAVTOOL_DecUseImpl(void) { return NetLink_Call(_zavtool_simple_request, ZAV_CMD_DEC_USE_IMPL, nullptr, 0); }
int ZAVTOOL_IncUseImpl(void) { return NetLink_Call(_zavtool_simple_request, ZAV_CMD_INC_USE_IMPL, nullptr, 0); }
int ZAVTOOL_DecUseBase(void) { return NetLink_Call(_zavtool_simple_request, ZAV_CMD_DEC_USE_BASE, nullptr, 0); }
int ZAVTOOL_IncUseBase(void) { return NetLink_Call(_zavtool_simple_request, ZAV_CMD_INC_USE_BASE, nullptr, 0); }

static int _zavtool_unload_instance(netlink_handle *h, uint32_t command, void *name, uint32_t len)
{
    zav_qel_load_hdr hdr;
    memset(&hdr, 0, sizeof hdr);
    if (name)
        TXT_Strlcpy(hdr.instance, (const char *)name, sizeof hdr.instance);
    return NetLink_Request(h, ZAV_CMD_UNLOAD, &hdr, sizeof hdr, nullptr, 0);
}

// Whether text is UTF-8 without control characters (C0, DEL, C1): what a
// name the module lists may hold, so that a list line shows the name it is.
static bool _zavtool_plain_utf8(const char *text)
{
    const uint8_t *p = (const uint8_t *)text;
    while (*p) {
        uint32_t c = *p;
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0)
            return false;
        if (more)
            c &= 0x3Fu >> more;
        for (int k = 1; k <= more; k++) {
            if ((p[k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[k] & 0x3Fu);
        }
        // The shortest form only, no surrogates, nothing beyond U+10FFFF.
        static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (c < least[more] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
        p += 1 + more;
    }
    return true;
}

// The length of the longest start of text (len bytes) that fits in max
// bytes and does not end inside a UTF-8 character: a name cut to fit keeps
// whole characters. Bytes that are not UTF-8 are cut where they stand (such
// a name is refused anyway).
static size_t _zavtool_utf8_cut(const char *text, size_t len, size_t max)
{
    if (len <= max)
        return len;
    // A character takes at most 4 bytes: at most 3 continuation bytes stand
    // behind the cut.
    size_t k = max;
    while (k > 0 && max - k < 3 && ((uint8_t)text[k] & 0xC0) == 0x80)
        k--;
    return ((uint8_t)text[k] & 0xC0) == 0x80 ? max : k;
}

// An empty instance name would leave the unload header all zero, which the
// module takes as "every instance": only ZAVTOOL_UnloadAllInstance asks that.
// A name with a control character would show in the module's lists as other
// lines, and one with '/' (or "." and "..") could name a path: both refused,
// as are bytes that are not UTF-8.
static int _zavtool_check_instance_name(const char *instance)
{
    if (!instance || !instance[0]) {
        fprintf(stderr, "empty instance name refused \n");
        return ZQ_ERR_BAD_PARAM;
    }
    if (strchr(instance, '/') || strcmp(instance, ".") == 0 || strcmp(instance, "..") == 0 ||
        !_zavtool_plain_utf8(instance)) {
        fprintf(stderr, "instance name refused: it may hold no control characters, no '/' and only UTF-8, "
                        "and may not be . or .. \n");
        return ZQ_ERR_BAD_PARAM;
    }
    return 0;
}

bool ZAVTOOL_NameTooLong(const char *name)
{
    return name && strlen(name) > ZAV_NAME_MAX;
}

// The refusal of a name the module would keep shorter (see ZAVTOOL_NameTooLong)
// for the requests that name an instance or a name map: it would act on the
// instance or name map of its first 31 characters, so it is refused as the
// loads refuse it, with a message.
static int _zavtool_check_name_len(const char *name)
{
    if (ZAVTOOL_NameTooLong(name)) {
        fprintf(stderr, "name longer than %d characters refused: %s \n", ZAV_NAME_MAX, name);
        return ZQ_ERR(ZQ_ERR_TOO_LONG, nullptr);
    }
    return 0;
}

int ZAVTOOL_UnloadInstance(const char *instance)
{
    int r = _zavtool_check_instance_name(instance);
    if (r == 0)
        r = _zavtool_check_name_len(instance);
    if (r < 0)
        return r;
    return NetLink_Call(_zavtool_unload_instance, 0, (void *)instance, 0);
}

int ZAVTOOL_UnloadAllInstance(void)
{
    return NetLink_Call(_zavtool_unload_instance, 0, nullptr, 0);
}

static int _zavtool_unload_namemap(netlink_handle *h, uint32_t command, void *name, uint32_t len)
{
    zav_namemap_rec rec;
    memset(&rec, 0, sizeof rec);
    TXT_Strlcpy(rec.name, name ? (const char *)name : "", sizeof rec.name);
    return _zavtool_module_ioctl(h, ZAV_KHELPER_MODULE, ZAV_KHELPER_DEL_NAMEMAP, &rec, sizeof rec,
                                 nullptr, 0);
}

int ZAVTOOL_UnloadKNameMap(const char *name)
{
    int r = _zavtool_check_name_len(name);
    if (r < 0)
        return r;
    return NetLink_Call(_zavtool_unload_namemap, 0, (void *)name, 0);
}

// ---- Lists ----

// Whole records of size rec_size in the r bytes the module reports, never
// more than the reply buffer holds, whatever r says.
static uint32_t _zavtool_rec_count(int r, size_t buf_size, size_t rec_size)
{
    if (r < 0)
        return 0;
    size_t n = (size_t)r < buf_size ? (size_t)r : buf_size;
    return (uint32_t)(n / rec_size);
}

typedef void (*zavtool_rec_print_fn)(const uint8_t *rec);

static void _zavtool_print_namefunc(const uint8_t *p)
{
    zav_namefunc_rec rec;
    memcpy(&rec, p, sizeof rec);
    printf(" Name:%.*s, Function:%.*s\n", ZAV_NAME_LEN, rec.name, ZAV_NAME_LEN, rec.function);
}

static void _zavtool_print_idfunc(const uint8_t *p)
{
    zav_idfunc_rec rec;
    memcpy(&rec, p, sizeof rec);
    printf("ID:%u, Function:%.*s\n", rec.id, ZAV_NAME_LEN, rec.function);
}

static void _zavtool_print_evob(const uint8_t *p)
{
    zav_idfunc_rec rec;
    memcpy(&rec, p, sizeof rec);
    printf(" Event:%u, Function:%.*s\n", rec.id, ZAV_NAME_LEN, rec.function);
}

static void _zavtool_print_namemap(const uint8_t *p)
{
    zav_namemap_rec rec;
    memcpy(&rec, p, sizeof rec);
    printf(" Name:%.*s\n", ZAV_NAME_LEN, rec.name);
}

// The shared form of the list callbacks: the module fills the buffer and
// every whole record is printed. A list the module refuses, or that no one
// answers, is no empty list: that is said on standard error, and its result
// is the request's.
struct zavtool_list {
    size_t rec_size;
    size_t buf_size;
    bool module_ioctl;  // else a loader request
    uint32_t sub;
    zavtool_rec_print_fn print;
    const char *what;   // what the module lists
};

static int _zavtool_list_failed(const char *what, int r)
{
    fprintf(stderr, "can't list the module's %s: %s \n", what, _zavtool_failure_text(r));
    return r;
}

static int _zavtool_show_list(netlink_handle *h, const zavtool_list *l, const char *func, int line)
{
    uint8_t *buf = (uint8_t *)ZQ_MALLOC(l->buf_size);
    if (!buf) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, ZQ_MOD, func, (uint32_t)line);
        return ZQ_ERR_NO_MEMORY;
    }
    memset(buf, 0, l->buf_size);
    int r = l->module_ioctl
                ? _zavtool_module_ioctl(h, ZAV_KHELPER_MODULE, l->sub, nullptr, 0, buf, (uint32_t)l->buf_size)
                : _zavtool_loader_ioctl(h, l->sub, nullptr, 0, buf, (uint32_t)l->buf_size);
    uint32_t n = _zavtool_rec_count(r, l->buf_size, l->rec_size);
    for (uint32_t i = 0; i < n; i++)
        l->print(buf + (size_t)i * l->rec_size);
    ZQ_FREE(buf);
    return r < 0 ? _zavtool_list_failed(l->what, r) : 0;
}

static int _zavtool_func_show_namefunc(netlink_handle *h, uint32_t, void *, uint32_t)
{
    static const zavtool_list l = {sizeof(zav_namefunc_rec), ZAV_NAMEFUNC_BUF_SIZE, false,
                                   ZAV_LOADER_LIST_NAMEFUNC, _zavtool_print_namefunc,
                                   "functions by name"};
    return _zavtool_show_list(h, &l, __func__, __LINE__);
}

static int _zavtool_func_show_idfunc(netlink_handle *h, uint32_t, void *, uint32_t)
{
    static const zavtool_list l = {sizeof(zav_idfunc_rec), ZAV_IDFUNC_BUF_SIZE, false,
                                   ZAV_LOADER_LIST_IDFUNC, _zavtool_print_idfunc, "functions by id"};
    return _zavtool_show_list(h, &l, __func__, __LINE__);
}

static int _zavtool_show_evob(netlink_handle *h, uint32_t, void *, uint32_t)
{
    static const zavtool_list l = {sizeof(zav_idfunc_rec), ZAV_IDFUNC_BUF_SIZE, false,
                                   ZAV_LOADER_LIST_EVOB, _zavtool_print_evob, "event observers"};
    return _zavtool_show_list(h, &l, __func__, __LINE__);
}

static int _zavtool_show_namemap(netlink_handle *h, uint32_t, void *, uint32_t)
{
    static const zavtool_list l = {sizeof(zav_namemap_rec), ZAV_NAMEMAP_BUF_SIZE, true,
                                   ZAV_KHELPER_LIST_NAMEMAP, _zavtool_print_namemap, "name maps"};
    return _zavtool_show_list(h, &l, __func__, __LINE__);
}

static int _zavtool_qel_show_instance(netlink_handle *h, uint32_t, void *, uint32_t)
{
    uint8_t *buf = (uint8_t *)ZQ_MALLOC(ZAV_INSTANCE_BUF_SIZE);
    if (!buf)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memset(buf, 0, ZAV_INSTANCE_BUF_SIZE);
    int r = _zavtool_loader_ioctl(h, ZAV_LOADER_LIST_INSTANCES, nullptr, 0, buf, ZAV_INSTANCE_BUF_SIZE);
    if (r < 0) {
        ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(r));
    } else {
        uint32_t n = _zavtool_rec_count(r, ZAV_INSTANCE_BUF_SIZE, sizeof(zav_instance_rec));
        for (uint32_t i = 0; i < n; i++) {
            zav_instance_rec rec;
            memcpy(&rec, buf + (size_t)i * sizeof rec, sizeof rec);
            if (rec.file[0])
                printf(" Instance:%.*s, File:%.*s\n", ZAV_NAME_LEN, rec.instance, ZAV_FILE_LEN, rec.file);
            else
                printf(" Instance:%.*s\n", ZAV_NAME_LEN, rec.instance);
        }
    }
    ZQ_FREE(buf);
    return r < 0 ? _zavtool_list_failed("instances", r) : 0;
}

int ZAVTOOL_ShowInstance(void) { return NetLink_Call(_zavtool_qel_show_instance, 0, nullptr, 0); }
int ZAVTOOL_ShowNameFunc(void) { return NetLink_Call(_zavtool_func_show_namefunc, 0, nullptr, 0); }
int ZAVTOOL_ShowIdFunc(void) { return NetLink_Call(_zavtool_func_show_idfunc, 0, nullptr, 0); }
int ZAVTOOL_ShowEvob(void) { return NetLink_Call(_zavtool_show_evob, 0, nullptr, 0); }
int ZAVTOOL_ShowKNameMap(void) { return NetLink_Call(_zavtool_show_namemap, 0, nullptr, 0); }

static int _zavtool_show_modinfo(netlink_handle *h, uint32_t, void *instance, uint32_t)
{
    zav_modinfo_rec rec;
    memset(&rec, 0, sizeof rec);
    int r = _zavtool_module_ioctl(h, (const char *)instance, ZAV_MODULE_INFO, nullptr, 0, &rec, sizeof rec);
    if (r < 0) {
        ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(r));
        return r;
    }
    printf(" Ver:%d, Compile_time:%.*s\n", rec.version, ZAV_NAME_LEN, rec.compile_time);
    return 0;
}

int ZAVTOOL_ShowModInfo(const char *instance)
{
    int r = _zavtool_check_instance_name(instance);
    if (r == 0)
        r = _zavtool_check_name_len(instance);
    if (r < 0)
        return r;
    return NetLink_Call(_zavtool_show_modinfo, 0, (void *)instance, 0);
}

// ---- Run ----

static char zavtool_run_text[ZAV_RUN_TEXT_SIZE + 1];

static int _zavtool_run_cmd(netlink_handle *h, uint32_t command, void *payload, uint32_t len)
{
    zavtool_run_text[0] = 0;
    int r = NetLink_Request(h, command, payload, (int)len, zavtool_run_text, ZAV_RUN_TEXT_SIZE);
    if (r < 0) {
        ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(r));
    } else if (zavtool_run_text[0]) {
        // The text ends at its first zero byte, or at the end of the buffer;
        // the byte behind the buffer is never written by the module.
        zavtool_run_text[ZAV_RUN_TEXT_SIZE] = 0;
        printf("%s", zavtool_run_text);
    }
    return r;
}

int ZAVTOOL_RunCmd(int count, char **words)
{
    if (count > ZAV_RUN_MAX_ARGS) {
        char msg[256];
        snprintf(msg, sizeof msg, "argc count exceed");
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    int r = count > 0 ? _zavtool_check_instance_name(words[0]) : 0;
    if (r < 0)
        return r;
    static zav_run_args args;
    memset(&args, 0, sizeof args);
    args.argc = count < 0 ? 0 : (uint32_t)count;
    for (int i = 0; i < count; i++)
        TXT_Strlcpy(args.argv[i], words[i], ZAV_RUN_ARG_LEN);
    // A run the module refuses (or that never reached it) is a failure.
    r = NetLink_Call(_zavtool_run_cmd, ZAV_CMD_RUN, &args, sizeof args);
    return r < 0 ? r : 0;
}

// ---- Kernel symbol push ----

static zav_ksym_row zavtool_kfunc[ZAV_KFUNC_ROWS] = {
    {0, {"set_memory_x", nullptr, nullptr}, {0, 0, 0}},
    {1, {"set_memory_nx", nullptr, nullptr}, {0, 0, 0}},
    {2, {"set_memory_ro", nullptr, nullptr}, {0, 0, 0}},
    {3, {"set_memory_rw", nullptr, nullptr}, {0, 0, 0}},
    {4, {"module_alloc", nullptr, nullptr}, {0, 0, 0}},
    {5, {"module_memfree", nullptr, nullptr}, {0, 0, 0}},
    {6, {"bpf_map_lookup_elem", nullptr, nullptr}, {0, 0, 0}},
    {7, {"bpf_map_update_elem", nullptr, nullptr}, {0, 0, 0}},
    {8, {"bpf_map_delete_elem", nullptr, nullptr}, {0, 0, 0}},
    {9, {"find_vm_area", nullptr, nullptr}, {0, 0, 0}},
    {10, {"bpf_jit_alloc_exec", nullptr, nullptr}, {0, 0, 0}},
    {11, {"bpf_jit_free_exec", "execmem_free", nullptr}, {0, 0, 0}},
    {12, {"execmem_alloc", nullptr, nullptr}, {0, 0, 0}},
};

// The system helper of table B's last row.
#define KHELPER_SYS_ID ((int32_t)YAV_ID_KALLSYMS_LOOKUP_NAME)

// The kernel function implementing each standard helper, from id 4 on; NULL
// where only the module's stub stands.
static const char *const khelper_primary[] = {
    "bpf_probe_read", "bpf_ktime_get_ns", "bpf_trace_printk", "bpf_user_rnd_u32",
    "bpf_get_smp_processor_id", "bpf_skb_store_bytes", "bpf_l3_csum_replace",
    "bpf_l4_csum_replace", nullptr, "bpf_clone_redirect", "bpf_get_current_pid_tgid",
    "bpf_get_current_uid_gid", "bpf_get_current_comm", "bpf_get_cgroup_classid",
    "bpf_skb_vlan_push", "bpf_skb_vlan_pop", "bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key",
    "bpf_perf_event_read", "bpf_redirect", "bpf_get_route_realm", "bpf_perf_event_output",
    "bpf_skb_load_bytes", "bpf_get_stackid", "bpf_csum_diff", "bpf_skb_get_tunnel_opt",
    "bpf_skb_set_tunnel_opt", "bpf_skb_change_proto", "bpf_skb_change_type",
    "bpf_skb_under_cgroup", "bpf_get_hash_recalc", "bpf_get_current_task",
    "bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail",
    "bpf_skb_pull_data", "bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id",
    "bpf_skb_change_head", "bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie",
    "bpf_get_socket_uid", "bpf_set_hash", "bpf_setsockopt", "bpf_skb_adjust_room",
    "bpf_xdp_redirect_map", "bpf_sk_redirect_map", "bpf_sock_map_update", "bpf_xdp_adjust_meta",
    "bpf_perf_event_read_value", "bpf_perf_prog_read_value", "bpf_getsockopt",
    "bpf_override_return", "bpf_sock_ops_cb_flags_set", "bpf_msg_redirect_map",
    "bpf_msg_apply_bytes", "bpf_msg_cork_bytes", "bpf_msg_pull_data", "bpf_bind",
    "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state", "bpf_get_stack",
    "bpf_skb_load_bytes_relative", nullptr, "bpf_sock_hash_update", "bpf_msg_redirect_hash",
    "bpf_sk_redirect_hash", "bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes",
    "bpf_lwt_seg6_adjust_srh", "bpf_lwt_seg6_action", "bpf_rc_repeat", "bpf_rc_keydown",
    "bpf_skb_cgroup_id", "bpf_get_current_cgroup_id", "bpf_get_local_storage",
    "sk_select_reuseport", "bpf_skb_ancestor_cgroup_id", "bpf_sk_lookup_tcp",
    "bpf_sk_lookup_udp", "bpf_sk_release", "bpf_map_push_elem", "bpf_map_pop_elem",
    "bpf_map_peek_elem", "bpf_msg_push_data", "bpf_msg_pop_data", "bpf_rc_pointer_rel",
    "bpf_spin_lock", "bpf_spin_unlock", "bpf_sk_fullsock", "bpf_tcp_sock", "bpf_skb_ecn_set_ce",
    "bpf_get_listener_sock", "bpf_skc_lookup_tcp", "bpf_tcp_check_syncookie",
    "bpf_sysctl_get_name", "bpf_sysctl_get_current_value", "bpf_sysctl_get_new_value",
    "bpf_sysctl_set_new_value", "bpf_strtol", "bpf_strtoul", "bpf_sk_storage_get",
    "bpf_sk_storage_delete", "bpf_send_signal", "bpf_tcp_gen_syncookie", "bpf_skb_output",
    "bpf_probe_read_user", "bpf_probe_read_kernel", "bpf_probe_read_user_str",
    "bpf_probe_read_kernel_str", "bpf_tcp_send_ack", "bpf_send_signal_thread", "bpf_jiffies64",
    "bpf_read_branch_records", "bpf_get_ns_current_pid_tgid", "bpf_xdp_output",
    "bpf_get_netns_cookie", "bpf_get_current_ancestor_cgroup_id", "bpf_sk_assign",
    "bpf_ktime_get_boot_ns", "bpf_seq_printf", "bpf_seq_write", "bpf_sk_cgroup_id",
    "bpf_sk_ancestor_cgroup_id", "bpf_ringbuf_output", "bpf_ringbuf_reserve",
    "bpf_ringbuf_submit", "bpf_ringbuf_discard", "bpf_ringbuf_query", "bpf_csum_level",
    "bpf_skc_to_tcp6_sock", "bpf_skc_to_tcp_sock", "bpf_skc_to_tcp_timewait_sock",
    "bpf_skc_to_tcp_request_sock", "bpf_skc_to_udp6_sock", "bpf_get_task_stack",
    "bpf_load_hdr_opt", "bpf_store_hdr_opt", "bpf_reserve_hdr_opt", "bpf_inode_storage_get",
    "bpf_inode_storage_delete", "bpf_d_path", "bpf_copy_from_user", "bpf_snprintf_btf",
    "bpf_seq_printf_btf", "bpf_skb_cgroup_classid", "bpf_redirect_neigh", "bpf_per_cpu_ptr",
    "bpf_this_cpu_ptr", "bpf_redirect_peer", "bpf_task_storage_get", "bpf_task_storage_delete",
    "bpf_get_current_task_btf", "bpf_bprm_opts_set", "bpf_ktime_get_coarse_ns",
    "bpf_ima_inode_hash", "bpf_sock_from_file", "bpf_check_mtu", "bpf_for_each_map_elem",
    "bpf_snprintf", "bpf_sys_bpf", "bpf_btf_find_by_name_kind", "bpf_sys_close",
    "bpf_timer_init", "bpf_timer_set_callback", "bpf_timer_start", "bpf_timer_cancel",
    "bpf_get_func_ip", "bpf_get_attach_cookie", "bpf_task_pt_regs", "bpf_get_branch_snapshot",
    "bpf_trace_vprintk", "bpf_skc_to_unix_sock", "bpf_kallsyms_lookup_name", "bpf_find_vma",
    "bpf_loop", "bpf_strncmp", "bpf_get_func_arg", "bpf_get_func_ret", "bpf_get_func_arg_cnt",
    "bpf_get_retval", "bpf_set_retval", "bpf_xdp_get_buff_len", "bpf_xdp_load_bytes",
    "bpf_xdp_store_bytes", "bpf_copy_from_user_task",
};
// A name (or NULL) for every id of the range: the rows of table B that
// ZAV_KHELPER_ROWS counts.
static_assert(std::size(khelper_primary) == ZAV_KHELPER_LAST_ID - ZAV_KHELPER_FIRST_ID + 1,
              "one primary name for each standard helper id of table B");

// Helpers whose neutral result is 0; the module's stub "_yav_ret_0" stands in.
static const int32_t khelper_ret_0[] = {
    5, 7, 8, 14, 15, 17, 23, 24, 29, 34, 35, 41, 42, 46, 48, 51, 52, 58, 60, 61, 62, 69, 71, 72,
    77, 78, 79, 80, 81, 83, 84, 85, 92, 93, 94, 95, 96, 97, 98, 99, 107, 118, 123, 125, 128, 129,
    131, 132, 133, 134, 136, 137, 138, 139, 140, 145, 151, 153, 154, 156, 158, 160, 162, 167, 173,
    174, 175, 178, 185, 188, KHELPER_SYS_ID,
};

// Rows whose names are not the primary followed by the stub.
static const zav_ksym_row khelper_special[] = {
    {4, {"bpf_probe_read", "bpf_probe_read_kernel", "_yav_ret_n1"}, {0, 0, 0}},
    {12, {"_yav_ret_n1", nullptr, nullptr}, {0, 0, 0}},
    {45, {"bpf_probe_read_str", "bpf_probe_read_kernel", "_yav_ret_n1"}, {0, 0, 0}},
    {49, {"bpf_setsockopt", "bpf_sk_setsockopt", "_yav_ret_n1"}, {0, 0, 0}},
    {57, {"bpf_getsockopt", "bpf_sk_getsockopt", "_yav_ret_n1"}, {0, 0, 0}},
    {69, {"_yav_ret_0", nullptr, nullptr}, {0, 0, 0}},
    {73, {"bpf_lwt_push_encap", "bpf_lwt_in_push_encap_proto", "_yav_ret_n1"}, {0, 0, 0}},
    {111, {"bpf_skb_output", "bpf_skb_event_output", "_yav_ret_n1"}, {0, 0, 0}},
    {121, {"bpf_xdp_output", "bpf_xdp_event_output", "_yav_ret_n1"}, {0, 0, 0}},
    {165, {"bpf_snprintf", "zav_sprintf", "_yav_ret_n1"}, {0, 0, 0}},
    {KHELPER_SYS_ID, {"kallsyms_lookup_name", "_yav_ret_0", nullptr}, {0, 0, 0}},
};

static const char *_zavtool_khelper_stub(int32_t id)
{
    for (int32_t v : khelper_ret_0)
        if (v == id)
            return "_yav_ret_0";
    if (id == 152 || id == 155)
        return "_yav_ret_2";
    if (id == 47)
        return "_yav_ret_65534";
    return "_yav_ret_n1";
}

static zav_ksym_row zavtool_khelper[ZAV_KHELPER_ROWS];

static zav_ksym_row _zavtool_khelper_row(int32_t id)
{
    for (const zav_ksym_row &s : khelper_special)
        if (s.id == id)
            return s;
    return {id, {khelper_primary[id - ZAV_KHELPER_FIRST_ID], _zavtool_khelper_stub(id), nullptr}, {0, 0, 0}};
}

zav_ksym_row *ZAVTOOL_KFuncTable(void)
{
    return zavtool_kfunc;
}

zav_ksym_row *ZAVTOOL_KHelperTable(void)
{
    if (zavtool_khelper[ZAV_KHELPER_ROWS - 1].id == 0) {
        int k = 0;
        for (int32_t id = ZAV_KHELPER_FIRST_ID; id <= ZAV_KHELPER_LAST_ID; id++)
            zavtool_khelper[k++] = _zavtool_khelper_row(id);
        zavtool_khelper[k] = _zavtool_khelper_row(KHELPER_SYS_ID);
    }
    return zavtool_khelper;
}

int Kallsyms_Walk(kallsyms_cb cb, void *user)
{
    FILE *f = fopen("/proc/kallsyms", "r");
    if (!f)
        return -1;
    for (;;) {
        unsigned long long addr = 0;
        char type;
        char name[500];
        int r = fscanf(f, "%llx %c %499s%*[^\n]\n", &addr, &type, name);
        if (r == 3) {
            if (cb(name, (uint64_t)addr, user) != 0)
                break;
            continue;
        }
        if (r == EOF && feof(f))
            break;
        fprintf(stderr, "failed to read kallsyms entry: %d\n", r);
        break;
    }
    fclose(f);
    return 0;
}

static int _zavtool_ksym_send(netlink_handle *h, uint32_t command, int32_t id, uint64_t addr)
{
    zav_ksym_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.id = (uint32_t)id;
#if defined(__arm__)
    // The 32-bit build carries the address through a 32-bit value.
    msg.addr = (uint64_t)(int64_t)(int32_t)(uint32_t)addr;
#else
    msg.addr = addr;
#endif
    return NetLink_Request(h, command, &msg, sizeof msg, nullptr, 0);
}

// Matches one symbol against a row's names in priority order. A push the
// module refuses is said and the walk goes on; one that goes unanswered
// stops it, since every later one would wait as long for nothing.
static void _zavtool_ksym_match(zav_ksym_push *p, uint32_t command, zav_ksym_row *row, const char *name,
                                uint64_t addr)
{
    for (int k = 0; k < 3; k++) {
        if (row->found[k])
            return;
        if (row->name[k] && strcmp(row->name[k], name) == 0) {
            row->found[k] = addr;
            int r = _zavtool_ksym_send(p->h, command, row->id, addr);
            if (r >= 0)
                return;
            const char *table = command == ZAV_CMD_SET_KFUNC ? "kernel function" : "helper";
            if (r == ZQ_ERR_EMPTY) {
                fprintf(stderr, "can't set %s %d (%s): %s; init stops here \n", table, row->id, name,
                        _zavtool_failure_text(r));
                p->stopped = true;
            } else {
                fprintf(stderr, "can't set %s %d (%s): %s \n", table, row->id, name, _zavtool_failure_text(r));
            }
            if (p->result == 0)
                p->result = r;
            return;
        }
    }
}

int _zavtool_kallsyms_cb(const char *name, uint64_t addr, void *push)
{
    zav_ksym_push *p = (zav_ksym_push *)push;
    zav_ksym_row *a = ZAVTOOL_KFuncTable();
    for (int i = 0; i < ZAV_KFUNC_ROWS && !p->stopped; i++)
        _zavtool_ksym_match(p, ZAV_CMD_SET_KFUNC, &a[i], name, addr);
    zav_ksym_row *b = ZAVTOOL_KHelperTable();
    for (int i = 0; i < ZAV_KHELPER_ROWS && !p->stopped; i++)
        _zavtool_ksym_match(p, ZAV_CMD_SET_KHELPER, &b[i], name, addr);
    return p->stopped ? 1 : 0;
}

// The walk's result, or the first failed push's.
static int _zavtool_walk_kallsyms(netlink_handle *h, uint32_t, void *, uint32_t)
{
    zav_ksym_push p = {h, 0, false};
    int r = Kallsyms_Walk(_zavtool_kallsyms_cb, &p);
    return r < 0 ? r : p.result;
}

int ZAVTOOL_Init(void)
{
    return NetLink_Call(_zavtool_walk_kallsyms, 0, nullptr, 0);
}

// ---- Files and message sizes ----

// Opens path for reading when it is a regular file; -1 after recording why
// not. Devices and pipes have no end to read to, and a directory no bytes.
static int _zavtool_open_regular(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ErrCode_Set(ZQ_ERR_CAN_NOT_OPEN, strerror(errno), ZQ_MOD, __func__, __LINE__);
        return -1;
    }
    struct stat st;
    const char *why = nullptr;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        why = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    if (why) {
        ErrCode_Set(ZQ_ERR_WRONG_FILE, why, ZQ_MOD, __func__, __LINE__);
        close(fd);
        return -1;
    }
    return fd;
}

// The whole of a regular file, read to its end: files such as those under
// /proc state no size.
static int _zavtool_read_file(const char *path, elf_mem *mem)
{
    int fd = _zavtool_open_regular(path);
    if (fd < 0)
        return -1;
    struct stat st;
    size_t cap = fstat(fd, &st) == 0 && st.st_size > 0 ? (size_t)st.st_size + 1 : 4096;
    size_t len = 0;
    uint8_t *buf = (uint8_t *)ZQ_MALLOC(cap);
    for (;;) {
        if (buf && len == cap) {
            uint8_t *wider = cap <= SIZE_MAX / 2 ? (uint8_t *)ZQ_MALLOC(cap * 2) : nullptr;
            if (wider)
                memcpy(wider, buf, len);
            ZQ_FREE(buf);
            buf = wider;
            cap *= 2;
        }
        if (!buf) {
            close(fd);
            return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
        }
        ssize_t n = read(fd, buf + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ErrCode_Set(ZQ_ERR_CAN_NOT_OPEN, strerror(errno), ZQ_MOD, __func__, __LINE__);
            ZQ_FREE(buf);
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    close(fd);
    mem->buf = buf;
    mem->len = len;
    return 0;
}

// A load travels in one datagram, and the kernel refuses a longer one than
// the socket sends, which would show only as a request with no reply.
static int _zavtool_check_fits(const netlink_handle *h, uint64_t payload)
{
    const uint64_t size = ZAV_NL_MSG_SIZE(payload);
    const int max = NetLink_MaxMessage(h);
    if (size > (uint64_t)max) {
        fprintf(stderr, "load of %llu bytes is larger than one message of %d bytes \n",
                (unsigned long long)size, max);
        return ZQ_ERR(ZQ_ERR_TOO_LONG, nullptr);
    }
    return 0;
}

// ---- Program loading ----

// A map name becomes part of a pin path: it must be a plain file name made
// of the kernel's map-name characters.
static bool _zavtool_map_name_ok(const char *name)
{
    if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '_' && *p != '.')
            return false;
    return true;
}

// The maps of a container as the loader reads them, checked whole before
// the first map is created.
struct zavtool_maps {
    int count;
    uint32_t stride;
    const uint8_t *defs;
    const char *names[ZAV_MAX_MAPS];
};

static zav_map_def _zavtool_map_def(const zavtool_maps *m, int i)
{
    zav_map_def d;
    memcpy(&d, m->defs + (size_t)i * m->stride, sizeof d);
    return d;
}

// The number of maps (0 without any), or -1 after saying why the
// definitions cannot be loaded.
static int _zavtool_read_maps(const elf_mem *image, const char *pin_dir, zavtool_maps *m)
{
    memset(m, 0, sizeof *m);
    map_sec_info mi;
    memset(&mi, 0, sizeof mi);
    if (VIMBO_ELF_GetMapInfo(image, &mi) <= 0)
        return 0;
    elf_sec_info si;
    if (ELF_GetSecInfoByID(image, mi.sec_index, &si) != 0 || !si.name) {
        fprintf(stderr, "maps section %u cannot be read \n", mi.sec_index);
        return -1;
    }
    if (strcmp(si.name, ZAV_MAPS_SEC) != 0) {
        fprintf(stderr, "maps section %s holds no map definitions this loader reads \n", si.name);
        return -1;
    }
    // Only a PROGBITS section has its definitions in the file.
    if (ELF_GET(si.shdr, sh_type) != SHT_PROGBITS) {
        fprintf(stderr, "maps section of type %u holds no data, PROGBITS expected \n",
                (unsigned)ELF_GET(si.shdr, sh_type));
        return -1;
    }
    const int n = mi.map_count;
    if (n > ZAV_MAX_MAPS) {
        fprintf(stderr, "%d maps, more than %d \n", n, ZAV_MAX_MAPS);
        return -1;
    }
    if (!mi.defs) {
        fprintf(stderr, "maps section data is outside the container \n");
        return -1;
    }
    if (mi.def_size < ZAV_MAP_DEF_MIN) {
        fprintf(stderr, "map definitions of %u bytes are shorter than %d \n", mi.def_size,
                ZAV_MAP_DEF_MIN);
        return -1;
    }
    m->count = n;
    m->stride = mi.def_size;
    m->defs = mi.defs;
    for (int i = 0; i < n; i++) {
        const char *name = ELFLIB_GetSymNameByValue(image, mi.sec_index, (uint64_t)i * mi.def_size);
        if (!name) {
            fprintf(stderr, "map definition %d has no name \n", i);
            return -1;
        }
        if (!_zavtool_map_name_ok(name)) {
            fprintf(stderr, "bad map name %s \n", name);
            return -1;
        }
        // A pinned map's path is the pin directory and its name.
        const uint32_t pinning = _zavtool_map_def(m, i).pinning;
        // The module keeps a name map under its first 31 characters: a
        // longer name would be registered as another, shorter one. The
        // refusal names the map among the container's maps.
        if ((pinning & ZAV_PIN_NAMEMAP) && ZAVTOOL_NameTooLong(name)) {
            fprintf(stderr, "name map %s refused: the module keeps names of at most %d characters \n", name,
                    ZAV_NAME_MAX);
            return -1;
        }
        if ((pinning == 1 || pinning == 2) && strlen(pin_dir) + strlen(name) > 255) {
            fprintf(stderr, "%s map pin name too long \n", name);
            return -1;
        }
        m->names[i] = name;
    }
    // Two name maps of one name would be one.
    for (int i = 0; i < n; i++) {
        if (!(_zavtool_map_def(m, i).pinning & ZAV_PIN_NAMEMAP))
            continue;
        for (int j = i + 1; j < n; j++) {
            if (!(_zavtool_map_def(m, j).pinning & ZAV_PIN_NAMEMAP) ||
                strncmp(m->names[i], m->names[j], ZAV_NAME_MAX) != 0)
                continue;
            fprintf(stderr, "name maps %s and %s agree in their first %d characters \n", m->names[i],
                    m->names[j], ZAV_NAME_MAX);
            return -1;
        }
    }
    return n;
}

static void _zavtool_close_fds(const int *fds, int n)
{
    for (int i = 0; i < n; i++)
        BpfSys_CloseFd(fds[i]);
}

static int _zavtool_namemap_request(netlink_handle *h, uint32_t sub, const char *name, int fd)
{
    zav_namemap_rec rec;
    memset(&rec, 0, sizeof rec);
    TXT_Strlcpy(rec.name, name, sizeof rec.name);
    rec.value = (uint32_t)fd;
    return _zavtool_module_ioctl(h, ZAV_KHELPER_MODULE, sub, &rec, sizeof rec, nullptr, 0);
}

// What a load did to the module's name maps: the list the module gave
// before it, the maps the names of this load named then (reopened, to be
// registered again should the load fail), and how many of its maps it asked
// to register.
struct zavtool_namemaps {
    uint8_t *before;          // the module's list, ZAV_NAMEMAP_BUF_SIZE bytes
    uint32_t count;           // records in it
    int prev[ZAV_MAX_MAPS];   // map i's name named this map before; -1: no map
    int asked;                // maps 0 .. asked-1 went out for registration
};

static bool _zavtool_has_namemaps(const zavtool_maps *m)
{
    for (int i = 0; i < m->count; i++)
        if (_zavtool_map_def(m, i).pinning & ZAV_PIN_NAMEMAP)
            return true;
    return false;
}

// The module's record of the name map, as it was before this load; NULL
// when the module held no such name.
static const zav_namemap_rec *_zavtool_held_before(const zavtool_namemaps *nm, const char *name,
                                                   zav_namemap_rec *rec)
{
    char cut[ZAV_NAME_LEN];
    TXT_Strlcpy(cut, name, sizeof cut);
    const size_t len = strlen(cut);
    for (uint32_t i = 0; i < nm->count; i++) {
        memcpy(rec, nm->before + (size_t)i * sizeof *rec, sizeof *rec);
        if (strnlen(rec->name, ZAV_NAME_LEN) == len && memcmp(rec->name, cut, len) == 0)
            return rec;
    }
    return nullptr;
}

static void _zavtool_namemaps_release(zavtool_namemaps *nm)
{
    ZQ_FREE(nm->before);
    nm->before = nullptr;
    for (int &fd : nm->prev) {
        BpfSys_CloseFd(fd);
        fd = -1;
    }
}

// Puts the module's name maps back as this load found them: a name it
// registered anew is removed, a name that was registered before names its
// earlier map again (also when no answer told what became of the request).
static void _zavtool_restore_namemaps(netlink_handle *h, const zavtool_maps *m,
                                      const zavtool_namemaps *nm)
{
    for (int i = 0; i < nm->asked; i++) {
        if (!(_zavtool_map_def(m, i).pinning & ZAV_PIN_NAMEMAP))
            continue;
        if (nm->prev[i] < 0) {
            _zavtool_namemap_request(h, ZAV_KHELPER_DEL_NAMEMAP, m->names[i], 0);
        } else if (_zavtool_namemap_request(h, ZAV_KHELPER_ADD_NAMEMAP, m->names[i], nm->prev[i]) < 0) {
            fprintf(stderr, "can't give name map %s its earlier map again \n", m->names[i]);
        }
    }
}

// Registers the name maps once every map exists. The module's list tells
// which names it holds already and which map each names; a name held before
// must be given its map back should the load fail, so that map is reopened
// first, and a load is refused before it registers anything when that cannot
// be done, or when the list is too full to tell this load's names from
// others'. On a refusal (or no answer) the names are restored and the result
// is -1.
static int _zavtool_register_namemaps(netlink_handle *h, const zavtool_maps *m, const int *fds,
                                      zavtool_namemaps *nm)
{
    memset(nm, 0, sizeof *nm);
    for (int &fd : nm->prev)
        fd = -1;
    if (!_zavtool_has_namemaps(m))
        return 0;
    nm->before = (uint8_t *)ZQ_MALLOC(ZAV_NAMEMAP_BUF_SIZE);
    if (!nm->before)
        return ZQ_ERR(ZQ_ERR_NO_MEMORY, nullptr);
    memset(nm->before, 0, ZAV_NAMEMAP_BUF_SIZE);
    int r = _zavtool_module_ioctl(h, ZAV_KHELPER_MODULE, ZAV_KHELPER_LIST_NAMEMAP, nullptr, 0, nm->before,
                                  ZAV_NAMEMAP_BUF_SIZE);
    if (r < 0) {
        fprintf(stderr, "can't list the module's name maps: %s \n", ZAVTOOL_ResultText(r));
        return -1;
    }
    nm->count = _zavtool_rec_count(r, ZAV_NAMEMAP_BUF_SIZE, sizeof(zav_namemap_rec));
    // A full buffer may have been cut short.
    if ((size_t)r + sizeof(zav_namemap_rec) > ZAV_NAMEMAP_BUF_SIZE) {
        fprintf(stderr,
                "the module's list of name maps is full (%u names): this load's name maps could not be "
                "told from others' \n",
                nm->count);
        return -1;
    }
    for (int i = 0; i < m->count; i++) {
        zav_namemap_rec rec;
        if (!(_zavtool_map_def(m, i).pinning & ZAV_PIN_NAMEMAP) || !_zavtool_held_before(nm, m->names[i], &rec))
            continue;
        errno = 0;
        nm->prev[i] = rec.value ? BpfSys_MapGetFdById(rec.value) : -1;
        if (nm->prev[i] < 0) {
            fprintf(stderr, "name map %s names a map (id %u) that can't be reopened: %s \n", m->names[i],
                    rec.value, rec.value ? strerror(errno) : "the module gave no id");
            return -1;
        }
    }
    for (int i = 0; i < m->count; i++) {
        if (!(_zavtool_map_def(m, i).pinning & ZAV_PIN_NAMEMAP))
            continue;
        nm->asked = i + 1;
        r = _zavtool_namemap_request(h, ZAV_KHELPER_ADD_NAMEMAP, m->names[i], fds[i]);
        if (r < 0) {
            fprintf(stderr, "add namemap %s error\n", m->names[i]);
            // A refusal left the name as it was; unanswered is not
            // unregistered: then this one is restored too.
            if (r != ZQ_ERR_EMPTY)
                nm->asked = i;
            _zavtool_restore_namemaps(h, m, nm);
            return -1;
        }
    }
    return 0;
}

// ---- Pin directories ----

static bool _zavtool_on_bpffs(const char *path)
{
    struct statfs f;
    return statfs(path, &f) == 0 && (unsigned long)f.f_type == (unsigned long)BPF_FS_MAGIC;
}

// One directory on the way to the pin directory, parent its parent (both
// without a trailing '/'). Inside the bpf file system, below its root, it is
// made when missing (0755, whatever the umask) and refused when someone
// else could change it: a link, not owned by root or the caller, or
// writable by group or others. The root of a bpf file system is writable by
// everyone (mode 1777), so a directory there that another user made, or a
// link he placed in one, would hand his maps to the module.
static int _zavtool_pin_dir_step(const char *dir, const char *parent, const char *pin_dir)
{
    struct stat st;
    if (!_zavtool_on_bpffs(parent)) {
        // Above the bpf file system, or its root: not the tool's to make.
        if (stat(dir, &st) == 0)
            return 0;
        if (errno == ENOENT)
            fprintf(stderr, "pin directory %s is not on a bpf file system \n", pin_dir);
        else
            fprintf(stderr, "can't check pin directory %s/: %s \n", dir, strerror(errno));
        return -1;
    }
    if (lstat(dir, &st) != 0) {
        if (errno != ENOENT) {
            fprintf(stderr, "can't check pin directory %s/: %s \n", dir, strerror(errno));
            return -1;
        }
        if (mkdir(dir, BPFSYS_PIN_DIR_MODE) == 0) {
            chmod(dir, BPFSYS_PIN_DIR_MODE);
        } else if (errno != EEXIST) {
            fprintf(stderr, "cannot make pin directory %s/: %s \n", dir, strerror(errno));
            return -1;
        }
        // Made here or by someone else meanwhile: checked all the same.
        if (lstat(dir, &st) != 0) {
            fprintf(stderr, "can't check pin directory %s/: %s \n", dir, strerror(errno));
            return -1;
        }
    }
    if (S_ISLNK(st.st_mode)) {
        fprintf(stderr, "pin directory %s/ is a symlink \n", dir);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "pin directory %s/ is not a directory \n", dir);
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        fprintf(stderr, "pin directory %s/ is owned by uid %u, not root or the caller \n", dir,
                (unsigned)st.st_uid);
        return -1;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        fprintf(stderr, "pin directory %s/ may be written by group or others \n", dir);
        return -1;
    }
    return 0;
}

// Makes the pin directory ready, checking every directory on its way; then
// nothing in it can have been placed by anyone but root or the caller.
static int _zavtool_pin_dir_ready(const char *pin_dir)
{
    char dir[ZAV_PATH_SIZE], parent[ZAV_PATH_SIZE];
    const size_t n = strlen(pin_dir);
    if (n == 0 || n >= sizeof dir || pin_dir[0] != '/') {
        fprintf(stderr, "pin directory %s refused \n", pin_dir);
        return -1;
    }
    for (size_t i = 1; i <= n; i++) {
        if ((pin_dir[i] != '/' && pin_dir[i] != 0) || pin_dir[i - 1] == '/')
            continue;
        memcpy(dir, pin_dir, i);
        dir[i] = 0;
        memcpy(parent, dir, i + 1);
        char *slash = strrchr(parent, '/');
        slash[slash == parent ? 1 : 0] = 0;
        if (_zavtool_pin_dir_step(dir, parent, pin_dir) < 0)
            return -1;
    }
    if (!_zavtool_on_bpffs(pin_dir)) {
        fprintf(stderr, "pin directory %s is not on a bpf file system \n", pin_dir);
        return -1;
    }
    return 0;
}

// Loads run one at a time, from the instance query to the end of a
// rollback, so that one load's view of the module's instances and name maps
// is not changed under it by another. The lock is held on a file that only
// those who may load can open: a setting of the network under /proc/sys
// (mode 0600, owned by root), which the kernel opens to root and to holders
// of CAP_NET_ADMIN, the capability every request to the module needs, and
// to no one else. So a load by root and one by a network administrator of
// another uid wait for each other, and any other user can neither hold the
// lock nor make, move or replace the file. The file is only locked, never
// read or written. It needs no bpf file system, which only a load that pins
// needs. A load that has to wait says so at once.
static int _zavtool_lock_loads(void)
{
    const char *path = ZAV_LOAD_LOCK;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "can't lock %s: %s \n", path, strerror(errno));
        return -1;
    }
    struct stat st;
    struct statfs fs;
    const char *why = nullptr;
    if (fstat(fd, &st) != 0 || fstatfs(fd, &fs) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if ((unsigned long)fs.f_type != (unsigned long)PROC_SUPER_MAGIC)
        why = "not on the proc file system";
    else if (st.st_uid != 0)
        why = "owned by another user";
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        why = "open to group or others";
    if (why) {
        fprintf(stderr, "can't lock %s: %s \n", path, why);
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    if (errno == EWOULDBLOCK) {
        fprintf(stderr, "waiting for another load to end (%s is locked) \n", path);
        fflush(stderr);
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fprintf(stderr, "can't lock %s: %s \n", path, strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

static bool _zavtool_pins_wanted(const zavtool_maps *m)
{
    for (int i = 0; i < m->count; i++) {
        const uint32_t pinning = _zavtool_map_def(m, i).pinning;
        if (pinning == 1 || pinning == 2)
            return true;
    }
    return false;
}

// Says why map name could not be had at path.
static void _zavtool_map_failed(const char *name, const char *path, const bpf_map_req *req, int fd,
                                const bpfsys_map_info *pinned, int err)
{
    uint32_t have = 0, want = 0;
    const char *field;
    switch (fd) {
    case BPFSYS_ERR_NOT_A_MAP:
        fprintf(stderr, "map %s: %s is pinned but is not a map \n", name, path);
        break;
    case BPFSYS_ERR_MISMATCH:
        field = BpfSys_MapMismatch(pinned, req, &have, &want);
        if (field && strncmp(field, "BPF_F_", 6) == 0)
            fprintf(stderr, "map %s: %s is pinned with %s, which its definition does not have \n", name, path,
                    field);
        else
            fprintf(stderr, "map %s: %s is pinned with %s %u, wanted %u \n", name, path, field ? field : "?",
                    have, want);
        break;
    case BPFSYS_ERR_SYMLINK:
        fprintf(stderr, "pin path %s is a symlink \n", path);
        break;
    case BPFSYS_ERR_IS_DIR:
        fprintf(stderr, "pin path %s is a directory \n", path);
        break;
    default:
        fprintf(stderr, "create map %s failed, err:%d: %s \n", name, fd, strerror(fd == -1 ? err : -fd));
    }
}

// Creates, reopens or pins every map; the number of descriptors in fds, or
// -1 with every descriptor closed again.
static int _zavtool_open_maps(const zavtool_maps *m, const char *pin_dir, int *fds)
{
    for (int i = 0; i < m->count; i++) {
        const char *name = m->names[i];
        const zav_map_def def = _zavtool_map_def(m, i);
        const uint32_t pinning = def.pinning;
        char path[256] = "";
        if (pinning == 1 || pinning == 2) {
            if (ZQ_Snprintf(path, sizeof path, "%s%s", pin_dir, name) > 255) {
                fprintf(stderr, "%s map pin name too long \n", name);
                _zavtool_close_fds(fds, i);
                return -1;
            }
        }
        bpf_map_req req = {path, name, def.type, def.key_size, def.value_size, def.max_entries,
                           def.map_flags, pinning & 0xFFFF};
        bpfsys_map_info pinned;
        errno = 0;
        int fd = BpfSys_MapCreateOrGetInfo(&req, &pinned);
        if (fd < 0) {
            _zavtool_map_failed(name, path, &req, fd, &pinned, errno);
            _zavtool_close_fds(fds, i);
            return -1;
        }
        fds[i] = fd;
    }
    return m->count;
}

static int _zavtool_send_qel(netlink_handle *h, const zav_load_ctx *ctx, const elf_mem *image,
                             const int *fds, int n)
{
    const uint64_t total = sizeof(zav_qel_load_hdr) + image->len;
    uint8_t *msg = total <= SIZE_MAX ? (uint8_t *)ZQ_MALLOC((size_t)total) : nullptr;
    if (!msg) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, ZQ_MOD, "_zavtool_load_qel_file", __LINE__);
        ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(ZQ_ERR_NO_MEMORY));
        return ZQ_ERR_NO_MEMORY;
    }
    zav_qel_load_hdr hdr;
    memset(&hdr, 0, sizeof hdr);
    TXT_Strlcpy(hdr.instance, ctx->instance, sizeof hdr.instance);
    const char *file = FILE_GetFileName(ctx->file);
    memcpy(hdr.file, file, _zavtool_utf8_cut(file, strlen(file), sizeof hdr.file - 1));
    hdr.flags = ctx->flags;
    hdr.map_count = (uint32_t)n;
    for (int i = 0; i < n; i++)
        hdr.map_fds[i] = (uint32_t)fds[i];
    hdr.image_len = image->len;
    memcpy(msg, &hdr, sizeof hdr);
    memcpy(msg + sizeof hdr, image->buf, (size_t)image->len);
    int r = total > (uint64_t)ZAV_NL_MAX_PAYLOAD
                ? ZQ_ERR_EMPTY
                : NetLink_Request(h, ZAV_CMD_LOAD_QEL, msg, (int)total, nullptr, 0);
    ZQ_FREE(msg);
    if (r < 0)
        ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(r));
    return r;
}

// The signals whose default action does not end the process: they are
// ignored (SIGCHLD, SIGCONT, SIGURG, SIGWINCH) or stop it, and SIGKILL and
// SIGSTOP cannot be held.
static const int zavtool_harmless_signals[] = {SIGCHLD, SIGCONT, SIGURG,  SIGWINCH, SIGSTOP,
                                               SIGTSTP, SIGTTIN, SIGTTOU, SIGKILL};

// Every signal that would end the process (its action is the default one,
// and that ends it: SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGXCPU, SIGPIPE, the
// real-time signals, ...) waits while the module holds name maps of a load
// that is not finished: it then ends the process once the load is in or
// rolled back. A signal the process ignores or handles is left alone: held,
// an ignored one would stay pending and cancel the load. held receives the
// signals held.
static void _zavtool_hold_signals(sigset_t *held, sigset_t *old)
{
    sigfillset(held);
    for (int sig : zavtool_harmless_signals)
        sigdelset(held, sig);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigismember(held, sig) == 1 &&
            (sigaction(sig, nullptr, &sa) != 0 || (sa.sa_flags & SA_SIGINFO) || sa.sa_handler != SIG_DFL))
            sigdelset(held, sig);
    }
    sigprocmask(SIG_BLOCK, held, old);
}

static bool _zavtool_signal_waiting(const sigset_t *held)
{
    sigset_t pending;
    sigpending(&pending);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(held, sig) == 1 && sigismember(&pending, sig) == 1)
            return true;
    return false;
}

static int _zavtool_load_locked(netlink_handle *h, const zav_load_ctx *ctx, const char *pin_dir)
{
    if (!(ctx->flags & ZAV_LOAD_F_REPLACE)) {
        zav_instance_rec rec;
        memset(&rec, 0, sizeof rec);
        TXT_Strlcpy(rec.instance, ctx->instance, sizeof rec.instance);
        if (_zavtool_loader_ioctl(h, ZAV_LOADER_INSTANCE_EXISTS, &rec, sizeof rec, nullptr, 0) >= 0) {
            fprintf(stderr, "Instance %s exist\n", ctx->instance);
            return -1;
        }
    }
    elf_mem image = {nullptr, 0};
    qel_opts opts;
    memset(&opts, 0, sizeof opts);
    opts.jit_arch = ZQ_JIT_ARCH;
    opts.flags = ZAV_LOAD_QEL_FLAGS;
    if (VIMBO_QEL_ConvertFile2Mem(ctx->file, &image, &opts) != 0) {
        fprintf(stderr, "Can't open %s \n", ctx->file);
        ErrCode_PrintErrInfo();
        return -1;
    }
    if (_zavtool_check_fits(h, sizeof(zav_qel_load_hdr) + image.len) < 0) {
        ZQ_FREE(image.buf);
        return ZQ_ERR_TOO_LONG;
    }
    zavtool_maps maps;
    int n = _zavtool_read_maps(&image, pin_dir, &maps);
    int fds[ZAV_MAX_MAPS];
    if (n > 0 && _zavtool_pins_wanted(&maps) && _zavtool_pin_dir_ready(pin_dir) < 0)
        n = -1;
    if (n > 0)
        n = _zavtool_open_maps(&maps, pin_dir, fds);
    sigset_t held, old;
    _zavtool_hold_signals(&held, &old);
    zavtool_namemaps nm;
    memset(&nm, 0, sizeof nm);
    for (int &fd : nm.prev)
        fd = -1;
    if (n > 0 && _zavtool_register_namemaps(h, &maps, fds, &nm) < 0) {
        _zavtool_close_fds(fds, n);
        n = -1;
    }
    int r = -1;
    if (n >= 0) {
        // A signal that came during the registrations cancels the load.
        r = _zavtool_signal_waiting(&held) ? -1 : _zavtool_send_qel(h, ctx, &image, fds, n);
        // A load that failed leaves the module's name maps as they were.
        if (r < 0)
            _zavtool_restore_namemaps(h, &maps, &nm);
        _zavtool_close_fds(fds, n);
    }
    _zavtool_namemaps_release(&nm);
    ZQ_FREE(image.buf);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r;
}

static int _zavtool_load_qel_file(netlink_handle *h, uint32_t, void *data, uint32_t)
{
    const zav_load_ctx *ctx = (const zav_load_ctx *)data;
    const char *pin_dir = ctx->pin_dir ? ctx->pin_dir : ZAV_PIN_DIR;
    int lock = _zavtool_lock_loads();
    if (lock < 0)
        return -1;
    int r = _zavtool_load_locked(h, ctx, pin_dir);
    close(lock);
    return r;
}

// Expands "[ARCH]" in file into path (ZAV_PATH_SIZE bytes). A path that
// does not fit is refused: cut short, it would name another file.
static int _zavtool_expand_path(const char *file, char *path)
{
    char wide[2 * ZAV_PATH_SIZE];
    memset(wide, 0, sizeof wide);
    if (VIMBO_QEL_ExpandArchName(file, wide, sizeof wide) < 0) {
        fprintf(stderr, "Can't expand %s \n", file);
        return ZQ_ERR_FAIL;
    }
    // Expanded into twice the room, a path cut short is still too long.
    if (strlen(wide) > ZAV_PATH_SIZE - 1) {
        fprintf(stderr, "path longer than %d characters refused: %s \n", ZAV_PATH_SIZE - 1, file);
        return ZQ_ERR_TOO_LONG;
    }
    memcpy(path, wide, strlen(wide) + 1);
    return 0;
}

int _zavko_build_instance_name(const char *file, const char *instance, const char *pin_dir,
                               uint32_t flags)
{
    char path[ZAV_PATH_SIZE];
    int r = _zavtool_expand_path(file, path);
    if (r < 0)
        return r;
    // The file first: a name made from a path that names no file would only
    // mislead.
    int fd = _zavtool_open_regular(path);
    if (fd < 0) {
        fprintf(stderr, "Can't open %s \n", path);
        ErrCode_PrintErrInfo();
        return -1;
    }
    close(fd);
    char name[ZAV_NAME_LEN];
    if (!instance) {
        lstr base;
        FILE_GetNameNoExt(path, &base);
        const size_t k = _zavtool_utf8_cut(base.data, base.len, ZAV_NAME_MAX);
        memcpy(name, base.data, k);
        name[k] = 0;
        instance = name;
    }
    r = _zavtool_check_instance_name(instance);
    if (r < 0)
        return r;
    zav_load_ctx ctx = {path, instance, pin_dir, flags};
    return NetLink_Call(_zavtool_load_qel_file, 0, &ctx, 0);
}

int ZAVTOOL_LoadQelFile(const char *file, const char *instance, uint32_t flags)
{
    // Silent by contract: the library entry records -24 and prints nothing,
    // as the "load qel" command before it does.
    if (ZAVTOOL_NameTooLong(instance))
        return ZQ_ERR(ZQ_ERR_TOO_LONG, nullptr);
    return _zavko_build_instance_name(file, instance, nullptr, flags);
}

static int _zavtool_load_bare(netlink_handle *h, uint32_t, void *data, uint32_t)
{
    const char *path = (const char *)data;
    elf_mem file = {nullptr, 0};
    if (_zavtool_read_file(path, &file) != 0) {
        fprintf(stderr, "Can't open %s \n", path);
        ErrCode_PrintErrInfo();
        return -1;
    }
    int r = _zavtool_check_fits(h, sizeof(zav_load_bare_hdr) + file.len);
    if (r < 0) {
        ZQ_FREE(file.buf);
        return r;
    }
    const uint64_t total = sizeof(zav_load_bare_hdr) + file.len;
    uint8_t *msg = total <= SIZE_MAX ? (uint8_t *)ZQ_MALLOC((size_t)total) : nullptr;
    if (!msg) {
        ErrCode_Set(ZQ_ERR_NO_MEMORY, nullptr, ZQ_MOD, "_zavtool_load_bare", __LINE__);
        ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(ZQ_ERR_NO_MEMORY));
        r = ZQ_ERR_NO_MEMORY;
    } else {
        const zav_load_bare_hdr hdr = {file.len};
        memcpy(msg, &hdr, sizeof hdr);
        memcpy(msg + sizeof hdr, file.buf, (size_t)file.len);
        r = total > (uint64_t)ZAV_NL_MAX_PAYLOAD ? ZQ_ERR_EMPTY
                : NetLink_Request(h, ZAV_CMD_LOAD_BARE, msg, (int)total, nullptr, 0);
        ZQ_FREE(msg);
        if (r < 0)
            ZAVTOOL_ERR_LINE(ZAVTOOL_ResultText(r));
    }
    ZQ_FREE(file.buf);
    return r;
}

int ZAVTOOL_LoadBare(const char *file)
{
    char path[ZAV_PATH_SIZE];
    int r = _zavtool_expand_path(file, path);
    if (r < 0)
        return r;
    return NetLink_Call(_zavtool_load_bare, 0, path, 0);
}
