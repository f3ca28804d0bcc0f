#include "base/getopt2_utl.h"

#include <cstdio>
#include <cstring>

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
    size_t n = strnlen(cmd, GETOPT2_CMD_COPY - 1);
    memcpy(copy, cmd, n);
    copy[n] = 0;
    int g = 0;
    char *p = copy;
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
    if (c->count >= GETOPT2_MAX_CANDIDATES)
        return false;
    c->rows[c->count++] = row;
    return true;
}

// Collects the rows matched by the first e typed words.
static void _getopt2_collect(const getopt2_cmd *table, int e, char **w, getopt2_candidates *c)
{
    for (const getopt2_cmd *row = table; row->cmd; row++) {
        if (e == 0) {
            c->incomplete = true;
            if (!_getopt2_add_candidate(c, row))
                return;
            continue;
        }
        char copy[GETOPT2_CMD_COPY];
        char *words[GETOPT2_MAX_CMD_WORDS];
        int g = _getopt2_split_cmd(row->cmd, copy, words);
        if (g == 0)
            continue;
        int k_end = g < e ? g : e;
        bool match = true;
        for (int k = 0; k < k_end && match; k++)
            match = strncmp(w[k], words[k], strlen(w[k])) == 0;
        if (!match)
            continue;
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
    if (n < 0 || !table || !table->cmd) {
        _getopt2_print_cmds(&c);
        return -1;
    }
    for (int e = n; e >= 0 && c.count == 0; e--) {
        c.incomplete = false;
        _getopt2_collect(table, e, words, &c);
    }
    if (c.count == 1 && !c.incomplete) {
        char copy[GETOPT2_CMD_COPY];
        char *cw[GETOPT2_MAX_CMD_WORDS];
        int g = _getopt2_split_cmd(c.rows[0]->cmd, copy, cw);
        return c.rows[0]->fn(n + 1 - g, words + g - 1, ctx);
    }
    _getopt2_print_cmds(&c);
    return -1;
}

int GETOPT2_RunCmd(const getopt2_cmd *table, int argc, char **argv, void *ctx)
{
    if (argc < 1)
        return GETOPT2_RunCmdNoArg0(table, argc - 1, argv, ctx);
    return GETOPT2_RunCmdNoArg0(table, argc - 1, argv + 1, ctx);
}
