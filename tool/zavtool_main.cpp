// zavtool: checks the zav kernel module's protocol version, then runs the one
// command that the command words name.
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include "base/errcode_utl.h"
#include "base/getopt2_utl.h"
#include "tool/zavtool_lib.h"

static const char ZQ_MOD[] = "zavtool_main";

// The module must speak this tool's protocol before a command reaches it.
// It is asked only once the command line has been understood, so the usage
// and the option help need no module.
static bool _zavtool_module_ready(void)
{
    int v = ZAVTOOL_GetVersion();
    if (v < 0)
        fprintf(stderr, "Error: Get version errror \n");
    if (v != ZAVTOOL_VERSION) {
        fprintf(stderr, "Error: zavtool version %d not match ko version %d \n", ZAVTOOL_VERSION, v);
        // Without the capability the module looks absent: say why.
        if (NetLink_Denied())
            fprintf(stderr, "Error: the request was refused for lack of permission: run as root or with "
                            "CAP_NET_ADMIN \n");
        return false;
    }
    return true;
}

static bool _zavtool_is_help(const char *word)
{
    return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0;
}

// Whether the first argc words after a command's last word (argv[0]) ask
// for its usage; then the usage of the command that fn handles is shown.
static bool _zavtool_help_asked(int argc, char **argv, getopt2_cmd_fn fn);

// Handlers without options ignore their words, but for a request of help.
#define ZAVTOOL_PLAIN_CMD(fn, request)                          \
    static int fn(int argc, char **argv, void *ctx)             \
    {                                                           \
        if (_zavtool_help_asked(argc, argv, fn))                \
            return 0;                                           \
        return _zavtool_module_ready() ? request() : -1;        \
    }

ZAVTOOL_PLAIN_CMD(_zavtool_cmd_init, ZAVTOOL_Init)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_show_instance, ZAVTOOL_ShowInstance)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_show_idfunc, ZAVTOOL_ShowIdFunc)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_show_namefunc, ZAVTOOL_ShowNameFunc)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_show_evob, ZAVTOOL_ShowEvob)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_show_knamemap, ZAVTOOL_ShowKNameMap)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_decuse_impl, ZAVTOOL_DecUseImpl)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_incuse_impl, ZAVTOOL_IncUseImpl)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_decuse_base, ZAVTOOL_DecUseBase)
ZAVTOOL_PLAIN_CMD(_zavtool_cmd_incuse_base, ZAVTOOL_IncUseBase)

// A refusal is the module's error, as with the other commands.
static int _zavtool_cmd_unload_all_instance(int argc, char **argv, void *ctx)
{
    if (_zavtool_help_asked(argc, argv, _zavtool_cmd_unload_all_instance))
        return 0;
    if (!_zavtool_module_ready())
        return -1;
    int r = ZAVTOOL_UnloadAllInstance();
    if (r < 0) {
        fprintf(stderr, "can't unload all instances: %s \n", ZAVTOOL_ResultText(r));
        return r;
    }
    return 0;
}

// The option frame of every handler with options: parse, or show why not
// and the help; then the module is asked for its version.
static bool _zavtool_parse_opts(int argc, char **argv, getopt2_opt *opts)
{
    if (GETOPT2_Parse(argc, argv, opts) == 0)
        return _zavtool_module_ready();
    ErrCode_PrintErrInfo();
    GETOPT2_PrintHelp(opts);
    return false;
}

// One mandatory positional parameter of type String.
static void _zavtool_name_opts(getopt2_opt *opts, const char *param, const char *help, const char **value)
{
    memset(opts, 0, 2 * sizeof *opts);
    opts[0].kind = 'P';
    opts[0].name = param;
    opts[0].type = 's';
    opts[0].value = value;
    opts[0].help = help;
}

static void _zavtool_load_qel_opts(getopt2_opt *opts, const char **file, const char **instance)
{
    memset(opts, 0, 4 * sizeof *opts);
    opts[0] = {'P', 0, "File", 's', file, "file name", 0};
    opts[1] = {'o', 'i', "instance", 's', instance, "instance name", 0};
    opts[2] = {'o', 'r', "replace", 0, nullptr, "replace instance if exist", 0};
}

static int _zavtool_one_name_cmd(int argc, char **argv, getopt2_cmd_fn self, const char *param,
                                 const char *help, int (*request)(const char *), const char *fail_fmt)
{
    if (_zavtool_help_asked(argc, argv, self))
        return 0;
    const char *name = nullptr;
    getopt2_opt opts[2];
    _zavtool_name_opts(opts, param, help, &name);
    if (!_zavtool_parse_opts(argc, argv, opts))
        return -1;
    if (request(name) < 0) {
        fprintf(stderr, fail_fmt, name);
        return -1;
    }
    return 0;
}

static int _zavtool_cmd_show_modinfo(int argc, char **argv, void *ctx)
{
    return _zavtool_one_name_cmd(argc, argv, _zavtool_cmd_show_modinfo, "Instance", "instance name",
                                 ZAVTOOL_ShowModInfo, "can't get instance %s modinfo \n");
}

static int _zavtool_cmd_unload_instance(int argc, char **argv, void *ctx)
{
    return _zavtool_one_name_cmd(argc, argv, _zavtool_cmd_unload_instance, "Instance", "instance name",
                                 ZAVTOOL_UnloadInstance, "can't unload instance %s \n");
}

// A failure prints the text of "unload instance" on purpose, not one naming
// a name map: scripts that check either unload for its failure match this
// one line, so it is kept as it is.
static int _zavtool_cmd_unload_knamemap(int argc, char **argv, void *ctx)
{
    return _zavtool_one_name_cmd(argc, argv, _zavtool_cmd_unload_knamemap, "Name", "namemap name",
                                 ZAVTOOL_UnloadKNameMap, "can't unload instance %s \n");
}

static int _zavtool_cmd_load_bare(int argc, char **argv, void *ctx)
{
    if (_zavtool_help_asked(argc, argv, _zavtool_cmd_load_bare))
        return 0;
    const char *file = nullptr;
    getopt2_opt opts[2];
    _zavtool_name_opts(opts, "File", "file name", &file);
    if (!_zavtool_parse_opts(argc, argv, opts))
        return -1;
    return ZAVTOOL_LoadBare(file);
}

static int _zavtool_cmd_load_qel_file(int argc, char **argv, void *ctx)
{
    if (_zavtool_help_asked(argc, argv, _zavtool_cmd_load_qel_file))
        return 0;
    const char *file = nullptr, *instance = nullptr;
    getopt2_opt opts[4];
    _zavtool_load_qel_opts(opts, &file, &instance);
    if (!_zavtool_parse_opts(argc, argv, opts))
        return -1;
    uint32_t flags = GETOPT2_IsOptSetted(opts, 'r', nullptr) ? ZAV_LOAD_F_ALWAYS | ZAV_LOAD_F_REPLACE
                                                            : ZAV_LOAD_F_ALWAYS;
    // Silent on purpose: this command's refusal of a long instance name is
    // its exit status (-24) and the error recorded under this handler, with
    // no line on either stream, before the file is read.
    if (ZAVTOOL_NameTooLong(instance)) {
        ErrCode_Set(ZQ_ERR_TOO_LONG, nullptr, ZQ_MOD, __func__, __LINE__);
        return ZQ_ERR_TOO_LONG;
    }
    return ZAVTOOL_LoadQelFile(file, instance, flags);
}

// The words after the instance name are its program's: only the word in
// the instance name's place can ask for help.
static int _zavtool_cmd_run(int argc, char **argv, void *ctx)
{
    if (_zavtool_help_asked(argc < 2 ? argc : 2, argv, _zavtool_cmd_run))
        return 0;
    if (argc < 2) {
        puts(" Usage: run instance [ARGS] ");
        return -1;
    }
    if (!_zavtool_module_ready())
        return -1;
    return ZAVTOOL_RunCmd(argc - 1, argv + 1);
}

// The order is the order of the command list.
static const getopt2_cmd zavtool_cmds[] = {
    {"init", _zavtool_cmd_init, "init zav"},
    {"load bare", _zavtool_cmd_load_bare, "load bare file"},
    {"load qel", _zavtool_cmd_load_qel_file, "load qel file"},
    {"unload instance", _zavtool_cmd_unload_instance, "unload instance"},
    {"unload all-instance", _zavtool_cmd_unload_all_instance, "unload all instance"},
    {"unload knamemap", _zavtool_cmd_unload_knamemap, "unload knamemap"},
    {"show instance", _zavtool_cmd_show_instance, "show instance"},
    {"run", _zavtool_cmd_run, "run instance [ARGS]"},
    {"show idfunc", _zavtool_cmd_show_idfunc, "show id function"},
    {"show namefunc", _zavtool_cmd_show_namefunc, "show name function"},
    {"show evob", _zavtool_cmd_show_evob, "show event ob"},
    {"show knamemap", _zavtool_cmd_show_knamemap, "show knamemap"},
    {"show modinfo", _zavtool_cmd_show_modinfo, "show module info"},
    {"decuse impl", _zavtool_cmd_decuse_impl, "decuse module"},
    {"incuse impl", _zavtool_cmd_incuse_impl, "incuse module"},
    {"decuse base", _zavtool_cmd_decuse_base, "decuse module"},
    {"incuse base", _zavtool_cmd_incuse_base, "incuse module"},
    {nullptr, nullptr, nullptr},
};

// The commands with one parameter, as their handlers parse it.
static const struct {
    const char *cmd, *param, *help;
} zavtool_named[] = {
    {"load bare", "File", "file name"},
    {"unload instance", "Instance", "instance name"},
    {"unload knamemap", "Name", "namemap name"},
    {"show modinfo", "Instance", "instance name"},
};

// What "run" takes, which it passes on unparsed.
#define ZAVTOOL_RUN_PARAMS "Instance [ARGS]"

// The usage: every command, then the parameters and options of those that
// take them.
static int _zavtool_usage(void)
{
    printf("Usage: zavtool COMMAND [ARGS]\r\n");
    GETOPT2_RunCmdNoArg0(zavtool_cmds, 0, nullptr, nullptr);
    const char *unused = nullptr;
    getopt2_opt opts[4];
    _zavtool_load_qel_opts(opts, &unused, &unused);
    printf("\r\nload qel: ");
    GETOPT2_PrintHelp(opts);
    for (const auto &n : zavtool_named) {
        _zavtool_name_opts(opts, n.param, n.help, &unused);
        printf("%s: ", n.cmd);
        GETOPT2_PrintHelp(opts);
    }
    printf("run: Command: " ZAVTOOL_RUN_PARAMS "\r\n\r\n");
    return 0;
}

// The usage of one command: "Usage: zavtool", its words and what follows
// them on one line, then the lines of its parameters and options.
static void _zavtool_cmd_usage(const char *cmd)
{
    const char *unused = nullptr;
    getopt2_opt opts[4];
    memset(opts, 0, sizeof opts);
    if (strcmp(cmd, "run") == 0) {
        printf("Usage: zavtool run " ZAVTOOL_RUN_PARAMS "\r\n");
        return;
    }
    if (strcmp(cmd, "load qel") == 0)
        _zavtool_load_qel_opts(opts, &unused, &unused);
    for (const auto &n : zavtool_named)
        if (strcmp(cmd, n.cmd) == 0)
            _zavtool_name_opts(opts, n.param, n.help, &unused);
    // The option help begins with "Command:" and what follows a command's
    // words (nothing for a command without parameters).
    char help[1024];
    GETOPT2_BuildHelp(opts, help, sizeof help);
    const char *rest = help;
    if (strncmp(rest, "Command:", 8) == 0)
        rest += 8;
    while (*rest == ' ')
        rest++;
    printf("Usage: zavtool %s%s%s", cmd, *rest == '\r' ? "" : " ", rest);
}

static bool _zavtool_help_asked(int argc, char **argv, getopt2_cmd_fn fn)
{
    bool asked = false;
    for (int i = 1; i < argc && !asked; i++)
        asked = _zavtool_is_help(argv[i]);
    if (!asked)
        return false;
    for (const getopt2_cmd *row = zavtool_cmds; row->cmd; row++)
        if (row->fn == fn)
            _zavtool_cmd_usage(row->cmd);
    return true;
}

// The exit status of a command's result: 0 for every success; a failure
// keeps its own status unless that is 0 modulo 256, which would read as a
// success, and then exits 255.
static int _zavtool_exit_status(int r)
{
    if (r >= 0)
        return 0;
    return (r & 0xff) != 0 ? r : -1;
}

int main(int argc, char **argv)
{
    rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MEMLOCK, &rl);
    if (argc == 2 && _zavtool_is_help(argv[1]))
        return _zavtool_usage();
    return _zavtool_exit_status(GETOPT2_RunCmd(zavtool_cmds, argc, argv, nullptr));
}
