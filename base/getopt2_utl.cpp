/*
 * Dispatches typed words to a command table and parses option words into records. The dispatcher
 * treats typed words as prefixes of each row's blank-separated command words, dropping trailing
 * typed words until some row matches, and runs a row only when exactly one matches in full. The
 * parser walks the words once: words starting with '-' go to the long or short option handlers,
 * the others fill the first positional record not yet matched, each value converted by the
 * value-type table into the record's value pointer. A MATCHED flag bit, cleared at every parse,
 * marks what was given and is checked for mandatory records.
 */
#include "base/getopt2_utl.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "base/data2hex_utl.h"
#include "base/errcode_utl.h"
#include "base/ip_utl.h"
#include "base/lstr_utl.h"
#include "base/num_list.h"
#include "base/txt_utl.h"

static const char ZQ_MOD[] = "getopt2_utl";

// ---- Command-word dispatcher ----

#define GETOPT2_MAX_CANDIDATES 128
#define GETOPT2_MAX_CMD_WORDS 32
#define GETOPT2_CMD_COPY 512
#define GETOPT2_LIST_SIZE 4096

struct getopt2_candidates {
    const getopt2_cmd *rows[GETOPT2_MAX_CANDIDATES];
    int count;
    bool incomplete;
};

// Splits a copy of a row's command text at blanks (runs count as one).
static int _getopt2_split_cmd(const char *cmd, char *copy, char **words)
{
    // The length is capped at 511 so the 512-byte copy always has room for its terminator; a
    // longer command loses its tail.
    size_t n = strnlen(cmd, GETOPT2_CMD_COPY - 1);
    memcpy(copy, cmd, n);
    copy[n] = 0;
    int g = 0;
    char *p = copy;
    // At most 32 words are split; text after the 32nd word is ignored.
    while (*p && g < GETOPT2_MAX_CMD_WORDS) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        words[g++] = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = 0;
    }
    return g;
}

static bool _getopt2_add_candidate(getopt2_candidates *c, const getopt2_cmd *row)
{
    // A full list rejects the row and the caller stops collecting, so at most 128 rows are ever
    // offered.
    if (c->count >= GETOPT2_MAX_CANDIDATES)
        return false;
    c->rows[c->count++] = row;
    return true;
}

// Collects the rows matched by the first e typed words.
static void _getopt2_collect(const getopt2_cmd *table, int e, char **w, getopt2_candidates *c)
{
    for (const getopt2_cmd *row = table; row->cmd; row++) {
        // With no typed words every row is a candidate, and none of them is complete.
        if (e == 0) {
            c->incomplete = true;
            if (!_getopt2_add_candidate(c, row))
                return;
            continue;
        }
        char copy[GETOPT2_CMD_COPY];
        char *words[GETOPT2_MAX_CMD_WORDS];
        int g = _getopt2_split_cmd(row->cmd, copy, words);
        // A row whose command is empty or all blanks can only be listed, never matched by typed
        // words.
        if (g == 0)
            continue;
        int k_end = g < e ? g : e;
        bool match = true;
        for (int k = 0; k < k_end && match; k++)
            match = strncmp(w[k], words[k], strlen(w[k])) == 0;
        if (!match)
            continue;
        // The row has more words than were typed, so it cannot be run yet and only belongs in a
        // list.
        if (g > e)
            c->incomplete = true;
        if (!_getopt2_add_candidate(c, row))
            return;
    }
}

static void _getopt2_print_cmds(const getopt2_candidates *c)
{
    char buf[GETOPT2_LIST_SIZE];
    int len = snprintf(buf, sizeof buf, "Commands:\r\n");
    // Stops once the buffer is full; snprintf returns the untruncated length, which the clamp
    // below brings back to 4095.
    for (int i = 0; i < c->count && len < (int)sizeof buf - 1; i++) {
        const getopt2_cmd *row = c->rows[i];
        int n = snprintf(buf + len, sizeof buf - (size_t)len, " %-32s    - %s\r\n", row->cmd,
                         row->help ? row->help : "");
        if (n < 0)
            break;
        len += n;
        if (len > (int)sizeof buf - 1)
            len = (int)sizeof buf - 1;  // the rest of the list is cut off
    }
    printf("%s", buf);
}

int GETOPT2_RunCmdNoArg0(const getopt2_cmd *table, int n, char **words, void *ctx)
{
    getopt2_candidates c;
    c.count = 0;
    c.incomplete = false;
    // A negative count or an empty table prints only the "Commands:" header.
    if (n < 0 || !table || !table->cmd) {
        _getopt2_print_cmds(&c);
        return -1;
    }
    // Each pass drops one more typed word from the end until some row matches. With rows "show
    // interface" and "show route", typed "show x" matches nothing at e = 2 and both at e = 1; as
    // both are incomplete, the two are listed.
    for (int e = n; e >= 0 && c.count == 0; e--) {
        c.incomplete = false;
        _getopt2_collect(table, e, words, &c);
    }
    // Several matches, or one that still needs words, print the list instead and return -1.
    if (c.count == 1 && !c.incomplete) {
        char copy[GETOPT2_CMD_COPY];
        char *cw[GETOPT2_MAX_CMD_WORDS];
        int g = _getopt2_split_cmd(c.rows[0]->cmd, copy, cw);
        // The row's function gets the words from its last command word on. Typed "show interface
        // eth0" (n = 3) against "show interface" (g = 2) passes argc 2 with "interface" and
        // "eth0". A complete match has g ≤ e ≤ n, so argc is at least 1.
        return c.rows[0]->fn(n + 1 - g, words + g - 1, ctx);
    }
    _getopt2_print_cmds(&c);
    return -1;
}

int GETOPT2_RunCmd(const getopt2_cmd *table, int argc, char **argv, void *ctx)
{
    // With no words at all the count passed on is -1, which prints the header and fails.
    if (argc < 1)
        return GETOPT2_RunCmdNoArg0(table, argc - 1, argv, ctx);
    return GETOPT2_RunCmdNoArg0(table, argc - 1, argv + 1, ctx);
}

// ---- Option parser: value types ----

static int _getopt2_parse_string(getopt2_opt *opt, const char *text)
{
    // The stored pointer points into the argument word itself, so the value lives only as long as
    // that word.
    const char *p = text;
    memcpy(opt->value, &p, sizeof p);
    return 0;
}

// A 32-bit number: an optional '-' and decimal digits. The magnitude is read
// with a 64-bit conversion on every build and must fit in 32 bits; a negative
// number wraps modulo 2^32 (-5 gives 4294967291).
static int _getopt2_parse_u32(getopt2_opt *opt, const char *text)
{
    if (!TXT_IsNum(text, (int)strlen(text)))
        return -1;
    bool negative = text[0] == '-';
    const char *digits = negative ? text + 1 : text;
    errno = 0;
    unsigned long long magnitude = strtoull(digits, nullptr, 10);
    // ERANGE catches magnitudes beyond 64 bits, the comparison those beyond 32 bits.
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull)
        return -1;
    uint32_t v = (uint32_t)magnitude;
    if (negative)
        v = 0u - v;
    memcpy(opt->value, &v, sizeof v);
    return 0;
}

static int _getopt2_parse_bool(getopt2_opt *opt, const char *text)
{
    // Never fails: any other text, such as "on" or "2", stores 0.
    uint8_t v = strcmp(text, "1") == 0 || strcasecmp(text, "true") == 0 ||
                strcasecmp(text, "yes") == 0;
    memcpy(opt->value, &v, sizeof v);
    return 0;
}

static int _getopt2_parse_range(getopt2_opt *opt, const char *text)
{
    lstr s = {text, (uint32_t)strlen(text)};
    uint32_t range[2];
    int ret = NumList_ParseElement(&s, &range[0], &range[1]);
    // The list parser's negative code is passed through, and value is written only on success.
    if (ret < 0)
        return ret;
    memcpy(opt->value, range, sizeof range);
    return 0;
}

// Six hexadecimal pairs at positions 0, 3, ... 15 of a 17-character text; the
// separators between them are not examined.
static int _getopt2_parse_mac(getopt2_opt *opt, const char *text)
{
    if (strlen(text) != 17)
        return -4;
    uint8_t mac[6];
    // All six bytes are converted before value is written, so a bad pair leaves it untouched.
    for (int i = 0; i < 6; i++) {
        if (DH_Hex2Data(text + 3 * i, 2, &mac[i]) < 0)
            return -1;
    }
    memcpy(opt->value, mac, sizeof mac);
    return 0;
}

static int _getopt2_parse_ipv4(getopt2_opt *opt, const char *text)
{
    if (!IP_IsDottedQuad(text))
        return -13;
    uint32_t ip = IP_StrToHostIp(text);
    memcpy(opt->value, &ip, sizeof ip);
    return 0;
}

static int _getopt2_parse_ipv6(getopt2_opt *opt, const char *text)
{
    uint8_t addr[16];
    // Texts longer than 255 characters are rejected before conversion.
    if (strnlen(text, 256) > 255 || IP_InetPton(AF_INET6, text, addr) != 1)
        return -13;
    memcpy(opt->value, addr, sizeof addr);
    return 0;
}

static int _getopt2_parse_ip_prefix(getopt2_opt *opt, const char *text)
{
    return IP_ParseIpPrefix(text, (ipv4_prefix *)opt->value);
}

static int _getopt2_parse_ip_port(getopt2_opt *opt, const char *text)
{
    return IP_ParseIpPort(text, (ipv4_port *)opt->value);
}

static int _getopt2_parse_ip_protocol(getopt2_opt *opt, const char *text)
{
    int n = IPProto_Parse(text);
    if (n < 0)
        return -13;
    uint32_t v = (uint32_t)n;
    memcpy(opt->value, &v, sizeof v);
    return 0;
}

static int _getopt2_parse_hex(getopt2_opt *opt, const char *text)
{
    // Never fails: strtoull accepts an optional "0x" and stops at the first non-hex character, so
    // "zz" stores 0.
    uint64_t v = strtoull(text, nullptr, 16);
    memcpy(opt->value, &v, sizeof v);
    return 0;
}

static int _getopt2_parse_hex_prefix(getopt2_opt *opt, const char *text)
{
    lstr s = {text, (uint32_t)strlen(text)};
    getopt2_hex_prefix v;
    int ret = NumList_ParseHexPrefix(&s, &v.value, &v.prefix);
    if (ret < 0)
        return ret;
    getopt2_hex_prefix *out = (getopt2_hex_prefix *)opt->value;
    out->value = v.value;
    out->prefix = v.prefix;
    return 0;
}

// The names appear in the help text; GETOPT2_V_FLAG has no row, so a flag has neither parser nor
// type name.
static const getopt2_type getopt2_types[] = {
    {GETOPT2_V_STRING, "String", _getopt2_parse_string},
    {GETOPT2_V_U32, "U32", _getopt2_parse_u32},
    {GETOPT2_V_BOOL, "Bool", _getopt2_parse_bool},
    {GETOPT2_V_RANGE, "Range", _getopt2_parse_range},
    {GETOPT2_V_MAC, "MAC", _getopt2_parse_mac},
    {GETOPT2_V_IPV4, "IPv4", _getopt2_parse_ipv4},
    {GETOPT2_V_IPV6, "IPv6", _getopt2_parse_ipv6},
    {GETOPT2_V_IP_PREFIX, "IP/Prefix", _getopt2_parse_ip_prefix},
    {GETOPT2_V_IP_PORT, "IP:Port", _getopt2_parse_ip_port},
    {GETOPT2_V_IP_PROTOCOL, "IPProtocol", _getopt2_parse_ip_protocol},
    {GETOPT2_V_HEX, "HEX", _getopt2_parse_hex},
    {GETOPT2_V_HEX_PREFIX, "HEX/Prefix", _getopt2_parse_hex_prefix},
};

static const getopt2_type *_getopt2_find_type(uint32_t type)
{
    for (const getopt2_type &t : getopt2_types) {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

// Runs the record's value type on text; -7 recorded for a type not in the
// table (a flag has none).
static int _getopt2_parse_value(getopt2_opt *opt, const char *text)
{
    const getopt2_type *t = _getopt2_find_type(opt->type);
    if (!t)
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, nullptr);
    // This failure is returned as the bare code, without going through ZQ_ERR.
    if (!opt->value || !text)
        return ZQ_ERR_NULL_PARAM;
    return t->parse(opt, text);
}

// ---- Option parser ----

#define GETOPT2_MSG_SIZE 256

static bool _getopt2_is_option(const getopt2_opt *o)
{
    return o->kind == GETOPT2_OPTION || o->kind == GETOPT2_OPT_OPTION;
}

static bool _getopt2_is_param(const getopt2_opt *o)
{
    return o->kind == GETOPT2_PARAM || o->kind == GETOPT2_OPT_PARAM;
}

static bool _getopt2_matched(const getopt2_opt *o)
{
    return (o->flags & GETOPT2_FLAG_MATCHED) != 0;
}

int getopt2_parse_long_opt(int argc, char **argv, getopt2_opt *opts, int index)
{
    char msg[GETOPT2_MSG_SIZE];
    // The word starts with "--"; an '=' in it is overwritten with 0, so name and value become
    // separate texts.
    char *name = argv[index] + 2;
    char *value = nullptr;
    char *eq = strchr(name, '=');
    if (eq) {
        *eq = 0;
        value = eq + 1;
    }
    getopt2_opt *opt = opts;
    // The first unmatched record of that name wins, so repeating an option fills the next record
    // of the same name, and one given more often than it has records is reported unknown.
    for (; opt->kind; opt++) {
        if (_getopt2_is_option(opt) && opt->name && !_getopt2_matched(opt) &&
            strcmp(opt->name, name) == 0)
            break;
    }
    if (!opt->kind) {
        snprintf(msg, sizeof msg, "Unknown option '--%s'", name);
        return ZQ_ERR(ZQ_ERR_NOT_FOUND, msg);
    }
    opt->flags |= GETOPT2_FLAG_MATCHED;
    // A flag takes no value; text after an '=' is ignored.
    if (opt->type == GETOPT2_V_FLAG)
        return 0;
    int taken = 0;
    // Without '=' the next word is the value even if it starts with '-', and the return of 1 makes
    // the caller skip it.
    if (!value) {
        if (index + 1 >= argc) {
            snprintf(msg, sizeof msg, "option '--%s' should give value", name);
            return ZQ_ERR(ZQ_ERR_NOT_FOUND, msg);
        }
        value = argv[index + 1];
        taken = 1;
    }
    if (_getopt2_parse_value(opt, value) < 0) {
        snprintf(msg, sizeof msg, "'--%s %s' parse error", name, value);
        return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
    }
    return taken;
}

int getopt2_parse_short_opts(int argc, char **argv, getopt2_opt *opts, int index)
{
    char msg[GETOPT2_MSG_SIZE];
    const char *word = argv[index];
    int taken = 0;
    // Each character is its own option: "-vn 5" sets flag v and gives n the value "5". A group may
    // hold one value option, whose value is always the next word.
    for (const char *c = word + 1; *c; c++) {
        getopt2_opt *opt = opts;
        for (; opt->kind; opt++) {
            if (_getopt2_is_option(opt) && !_getopt2_matched(opt) && opt->short_char == *c)
                break;
        }
        if (!opt->kind) {
            snprintf(msg, sizeof msg, "Unknown option '-%c'", *c);
            return ZQ_ERR(ZQ_ERR_NOT_FOUND, msg);
        }
        opt->flags |= GETOPT2_FLAG_MATCHED;
        if (opt->type == GETOPT2_V_FLAG)
            continue;
        if (taken) {
            snprintf(msg, sizeof msg, "Only support one opt with value '-%s'", word);
            return ZQ_ERR(ZQ_ERR_REACH_MAX, msg);
        }
        if (index + 1 >= argc) {
            snprintf(msg, sizeof msg, "option '-%c' should give value", *c);
            return ZQ_ERR(ZQ_ERR_NOT_FOUND, msg);
        }
        const char *value = argv[index + 1];
        if (_getopt2_parse_value(opt, value) < 0) {
            snprintf(msg, sizeof msg, "'-%c %s' parse error", *c, value);
            return ZQ_ERR(ZQ_ERR_BAD_PARAM, msg);
        }
        taken = 1;
    }
    // A lone "-" has no characters, takes no value and is passed over.
    return taken;
}

int getopt2_ParseParam(int argc, char **argv, getopt2_opt *opts)
{
    if (!opts || (argc > 0 && !argv))
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    // Only the matched bits are cleared: the hide bits are the caller's.
    for (getopt2_opt *o = opts; o->kind; o++)
        o->flags &= ~GETOPT2_FLAG_MATCHED;

    int i = 0;
    bool options = true;  // "--" ends the options: every later word is a parameter
    while (i < argc) {
        const char *word = argv[i];
        if (!word)
            return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
        // Only the first "--" ends the options; a second one becomes a parameter.
        if (options && strcmp(word, "--") == 0) {
            options = false;
            i++;
            continue;
        }
        // A word such as "-5" is read as short option '5' unless it comes after "--".
        if (options && word[0] == '-') {
            int r = word[1] == '-' && word[2] ? getopt2_parse_long_opt(argc, argv, opts, i)
                                              : getopt2_parse_short_opts(argc, argv, opts, i);
            if (r < 0)
                return r;
            // Skips the option word and, when r is 1, the value word it took.
            i += 1 + r;
            continue;
        }
        getopt2_opt *opt = opts;
        // Positional records are filled in array order, one word each.
        for (; opt->kind; opt++) {
            if (_getopt2_is_param(opt) && !_getopt2_matched(opt))
                break;
        }
        if (!opt->kind) {
            char msg[256];
            snprintf(msg, sizeof msg, "Unexpected argument '%s'", word);
            return ZQ_ERR(ZQ_ERR_NOT_FOUND, msg);
        }
        // A bad positional value returns -13 with no message, and the record stays unmatched.
        if (_getopt2_parse_value(opt, word) < 0)
            return ZQ_ERR(ZQ_ERR_BAD_PARAM, nullptr);
        opt->flags |= GETOPT2_FLAG_MATCHED;
        i++;
    }
    // Only 'P' and 'O' records must have been given; the optional kinds may stay unset.
    for (const getopt2_opt *o = opts; o->kind; o++) {
        if ((o->kind == GETOPT2_PARAM || o->kind == GETOPT2_OPTION) && !_getopt2_matched(o))
            return ZQ_ERR(ZQ_ERR_NOT_COMPLETE, nullptr);
    }
    return 0;
}

int GETOPT2_Parse(int argc, char **argv, getopt2_opt *opts)
{
    // Even with no words the matched bits are cleared and missing mandatory records are still
    // reported.
    if (argc < 1)
        return getopt2_ParseParam(0, argv, opts);
    return getopt2_ParseParam(argc - 1, argv + 1, opts);
}

unsigned GETOPT2_IsOptSetted(const getopt2_opt *opts, char short_char, const char *name)
{
    if (!opts || (!short_char && !name))
        return 0;
    for (const getopt2_opt *o = opts; o->kind; o++) {
        bool by_char = short_char && o->short_char == short_char;
        bool by_name = name && o->name && strcmp(o->name, name) == 0;
        if (by_char || by_name)
            return o->flags & GETOPT2_FLAG_MATCHED;
    }
    return 0;
}

// ---- Help text ----

// Appends pieces to a buffer of a given size, each cut to the space left.
struct getopt2_text {
    char *buf;
    int size;
    int len;
};

__attribute__((format(printf, 2, 3))) static void _getopt2_add(getopt2_text *t, const char *fmt, ...)
{
    // len never exceeds size - 1, so the text stays terminated; once the buffer is full, further
    // pieces are dropped.
    if (t->len >= t->size - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->buf + t->len, (size_t)(t->size - t->len), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the untruncated length. With size 8 and len 5, adding "abcd" writes "ab",
    // returns 4, and len becomes 5 + min(4, 2) = 7.
    t->len += n < t->size - 1 - t->len ? n : t->size - 1 - t->len;
}

// True when an earlier record has the same non-zero short character or the
// same name (records without a name never share one).
static bool _getopt2_shown_before(const getopt2_opt *opts, const getopt2_opt *o)
{
    // Every earlier record counts, parameters included, so an option sharing a parameter's name is
    // not listed.
    for (const getopt2_opt *e = opts; e != o; e++) {
        if (o->short_char && e->short_char == o->short_char)
            return true;
        if (o->name && e->name && strcmp(e->name, o->name) == 0)
            return true;
    }
    return false;
}

char *GETOPT2_BuildHelp(const getopt2_opt *opts, char *buf, int size)
{
    if (!buf || size <= 0)
        return buf;
    buf[0] = 0;
    getopt2_text t = {buf, size, 0};
    static const getopt2_opt none = {};
    // A NULL array is treated as empty, giving just "Command: " and a line end.
    if (!opts)
        opts = &none;

    bool has_options = false;
    for (const getopt2_opt *o = opts; o->kind; o++)
        has_options = has_options || _getopt2_is_option(o);

    _getopt2_add(&t, "%s", has_options ? "Command: [Options]" : "Command: ");
    for (const getopt2_opt *o = opts; o->kind; o++) {
        // The usage line names mandatory parameters bare and optional ones in brackets; unnamed
        // parameters are left out.
        if (_getopt2_is_param(o) && o->name)
            _getopt2_add(&t, o->kind == GETOPT2_PARAM ? " %s" : " [%s]", o->name);
    }
    _getopt2_add(&t, "\r\n");
    for (const getopt2_opt *o = opts; o->kind; o++) {
        if (_getopt2_is_param(o) && o->name)
            _getopt2_add(&t, " %s: %s\r\n", o->name, o->help ? o->help : "");
    }
    if (!has_options)
        return buf;

    _getopt2_add(&t, "Options:\r\n");
    for (const getopt2_opt *o = opts; o->kind; o++) {
        if (!_getopt2_is_option(o) || (o->flags & GETOPT2_FLAG_HIDE) || _getopt2_shown_before(opts, o))
            continue;
        // Mandatory options are marked with '*'.
        _getopt2_add(&t, " %s", o->kind == GETOPT2_OPTION ? "* " : "  ");
        char column[128];
        // The option's column is built in its own 128-byte buffer and padded to 32 characters, so
        // a longer column pushes the help text right.
        getopt2_text c = {column, sizeof column, 0};
        column[0] = 0;
        if (o->short_char)
            _getopt2_add(&c, "-%c ", o->short_char);
        else
            _getopt2_add(&c, "   ");
        if (o->name)
            _getopt2_add(&c, "--%s ", o->name);
        if (o->type != GETOPT2_V_FLAG) {
            const getopt2_type *ty = _getopt2_find_type(o->type);
            // A type missing from the table shows as "NULL".
            _getopt2_add(&c, "%s ", ty ? ty->name : "NULL");
        }
        _getopt2_add(&t, "%-32s %s\r\n", column, o->help ? o->help : "");
    }
    return buf;
}

void GETOPT2_PrintHelp(const getopt2_opt *opts)
{
    // Help longer than 1023 bytes is cut off.
    char buf[1024];
    GETOPT2_BuildHelp(opts, buf, sizeof buf);
    printf("%s\r\n", buf);
}
