// Stands in for the zav kernel module in tests: binds a generic netlink
// socket at a port id above pid_max, answers the controller's family lookup
// for "my_nl_gen", checks the framing of every request strictly, logs each
// one, writes reply data into the sender's reply buffer and answers with the
// module's short reply.
//
//   zav_standin [--port N] [--family-id N] [--log FILE] [--version V|none]
//               [--answer CMD=RESULT] [--silent CMD]
//
// It prints "port N" on standard output once bound and serves until killed.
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
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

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

struct standin_state {
    int fd;
    uint16_t family_id;
    FILE *log;
    std::map<uint32_t, int32_t> forced;  // command -> result
    std::map<uint32_t, bool> silent;     // command -> no answer
    int32_t version;
};

typedef void (*standin_cmd_fn)(standin_state *st, const standin_req *req, standin_answer *ans);

static void standin_version(standin_state *st, const standin_req *req, standin_answer *ans)
{
    ans->result = st->version;
}

// The module's commands as this stand-in knows them.
static const struct {
    uint32_t cmd;
    standin_cmd_fn fn;
} standin_cmds[] = {
    {0, standin_version},
};

// A command this stand-in does not know fails with the module's "Failed".
#define STANDIN_RESULT_FAILED (-1999)
// Framing faults get a result no real command gives.
#define STANDIN_RESULT_BAD_FRAME (-2099)

static uint16_t get16(const uint8_t *p) { uint16_t v; memcpy(&v, p, 2); return v; }
static uint32_t get32(const uint8_t *p) { uint32_t v; memcpy(&v, p, 4); return v; }
static void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

static void standin_log(standin_state *st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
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
    uint32_t len = get32(m);
    const char *bad = nullptr;
    if (n < 24 || len != n)
        bad = "length";
    else if (get16(m + 6) != NLM_F_REQUEST || get32(m + 8) != 0)
        bad = "header";
    else if (m[16] != CTRL_CMD_GETFAMILY || m[17] != 1 || get16(m + 18) != 0)
        bad = "genl";
    else if (get16(m + 22) != CTRL_ATTR_FAMILY_NAME || get16(m + 20) < 5 ||
             20 + ((get16(m + 20) + 3u) & ~3u) != len || m[20 + get16(m + 20) - 1] != 0 ||
             strlen((const char *)m + 24) + 5 != get16(m + 20))
        bad = "attribute";
    if (bad) {
        standin_log(st, "bad-lookup %s", bad);
        return;
    }
    const char *name = (const char *)m + 24;
    standin_log(st, "lookup %s", name);

    alignas(4) uint8_t r[64];
    memset(r, 0, sizeof r);
    if (strcmp(name, ZAV_NL_FAMILY) != 0) {
        // nlmsgerr: the error, then the request's header.
        put32(r + 0, 36);
        put16(r + 4, NLMSG_ERROR);
        put32(r + 12, from->nl_pid);
        int32_t err = -ENOENT;
        memcpy(r + 16, &err, 4);
        memcpy(r + 20, m, 16);
        standin_send(st, from, r, 36);
        return;
    }
    uint16_t name_attr = (uint16_t)(4 + strlen(ZAV_NL_FAMILY) + 1);
    uint32_t off = 20;
    put16(r + off, name_attr);
    put16(r + off + 2, CTRL_ATTR_FAMILY_NAME);
    memcpy(r + off + 4, ZAV_NL_FAMILY, strlen(ZAV_NL_FAMILY) + 1);
    off += (name_attr + 3u) & ~3u;
    put16(r + off, 6);
    put16(r + off + 2, CTRL_ATTR_FAMILY_ID);
    put16(r + off + 4, st->family_id);
    off += 8;
    put32(r + 0, off);
    put16(r + 4, GENL_ID_CTRL);
    put32(r + 12, from->nl_pid);
    r[16] = CTRL_CMD_NEWFAMILY;
    r[17] = 2;
    standin_send(st, from, r, off);
}

static const char *standin_check_frame(const standin_state *st, const uint8_t *m, size_t n,
                                       standin_req *req)
{
    if (n < ZAV_NL_HDR_SIZE + 16)
        return "short";
    uint32_t len = get32(m);
    if (len != n)
        return "nlmsg_len";
    if (get16(m + 4) != st->family_id)
        return "nlmsg_type";
    if (get16(m + 6) != NLM_F_REQUEST)
        return "nlmsg_flags";
    if (get32(m + 8) != 0)
        return "nlmsg_seq";
    if (get32(m + 12) == 0)
        return "nlmsg_pid";
    if (m[16] != 1 || m[17] != 0 || get16(m + 18) != 0)
        return "genl";
    req->cmd = get32(m + 20);
    req->len = get32(m + 24);
    req->reply_size = get32(m + 28);
    uintptr_t addr = 0;
    memcpy(&addr, m + 32, sizeof addr);
    req->reply_addr = addr;
    req->payload = m + ZAV_NL_HDR_SIZE;
    req->pid = (pid_t)get32(m + 12);
    if (req->len > n || ZAV_NL_MSG_SIZE(req->len) != len)
        return "payload length";
    for (size_t i = ZAV_NL_HDR_SIZE + req->len; i < n; i++)
        if (m[i] != 0)
            return "tail";
    if ((req->reply_size == 0) != (req->reply_addr == 0))
        return "reply buffer";
    return nullptr;
}

static void standin_request(standin_state *st, const sockaddr_nl *from, const uint8_t *m, size_t n)
{
    standin_req req;
    memset(&req, 0, sizeof req);
    standin_answer ans{false, STANDIN_RESULT_FAILED, {}};
    const char *bad = standin_check_frame(st, m, n, &req);
    if (bad) {
        standin_log(st, "bad-frame %s", bad);
        ans.result = STANDIN_RESULT_BAD_FRAME;
    } else {
        std::string hex;
        for (uint32_t i = 0; i < req.len; i++) {
            char b[3];
            snprintf(b, sizeof b, "%02x", req.payload[i]);
            hex += b;
        }
        standin_log(st, "req cmd=0x%x len=%u reply_size=%u payload=%s", req.cmd, req.len,
                    req.reply_size, hex.c_str());
        for (const auto &row : standin_cmds)
            if (row.cmd == req.cmd)
                row.fn(st, &req, &ans);
        auto f = st->forced.find(req.cmd);
        if (f != st->forced.end())
            ans.result = f->second;
        if (st->silent.count(req.cmd))
            ans.silent = true;
    }
    if (ans.silent) {
        standin_log(st, "silent");
        return;
    }
    if (!ans.data.empty() && req.reply_size) {
        size_t k = ans.data.size() < req.reply_size ? ans.data.size() : req.reply_size;
        iovec local = {ans.data.data(), k};
        iovec remote = {(void *)(uintptr_t)req.reply_addr, k};
        if (process_vm_writev(req.pid, &local, 1, &remote, 1, 0) != (ssize_t)k)
            standin_log(st, "vm-write-failed errno=%d", errno);
    }
    alignas(4) uint8_t r[ZAV_NL_REPLY_SIZE];
    memset(r, 0, sizeof r);
    put32(r + 0, sizeof r);
    put16(r + 4, st->family_id);
    put32(r + 12, from->nl_pid);
    memcpy(r + ZAV_NL_RESULT_OFFSET, &ans.result, 4);
    standin_send(st, from, r, sizeof r);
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

static bool standin_parse_cmd_value(const char *s, uint32_t *cmd, int32_t *val)
{
    char *end;
    unsigned long c = strtoul(s, &end, 0);
    if (*end != '=')
        return false;
    *cmd = (uint32_t)c;
    *val = (int32_t)strtol(end + 1, &end, 0);
    return *end == 0;
}

int main(int argc, char **argv)
{
    standin_state st;
    st.fd = -1;
    st.family_id = 0x1d;
    st.log = nullptr;
    st.version = 1;
    uint32_t port = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t cmd;
        int32_t val;
        if (a == "--port" && v) {
            port = (uint32_t)strtoul(v, nullptr, 0);
        } else if (a == "--family-id" && v) {
            st.family_id = (uint16_t)strtoul(v, nullptr, 0);
        } else if (a == "--log" && v) {
            st.log = fopen(v, "a");
        } else if (a == "--version" && v) {
            if (strcmp(v, "none") == 0)
                st.silent[0] = true;
            else
                st.version = (int32_t)strtol(v, nullptr, 0);
        } else if (a == "--answer" && v && standin_parse_cmd_value(v, &cmd, &val)) {
            st.forced[cmd] = val;
        } else if (a == "--silent" && v) {
            st.silent[(uint32_t)strtoul(v, nullptr, 0)] = true;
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
    int bufsize = 4 << 20;
    setsockopt(st.fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof bufsize);
    int bound = standin_bind(&st, port);
    if (bound < 0) {
        fprintf(stderr, "zav_standin: bind: %s\n", strerror(errno));
        return 1;
    }
    printf("port %d\n", bound);
    fflush(stdout);

    std::vector<uint8_t> buf(64 << 20);
    for (;;) {
        sockaddr_nl from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(st.fd, buf.data(), buf.size(), 0, (sockaddr *)&from, &flen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "zav_standin: recv: %s\n", strerror(errno));
            return 1;
        }
        if ((size_t)n >= 6 && get16(buf.data() + 4) == GENL_ID_CTRL)
            standin_lookup(&st, &from, buf.data(), (size_t)n);
        else
            standin_request(&st, &from, buf.data(), (size_t)n);
    }
}
