// zavtool: checks the zav kernel module's protocol version, then runs the one
// command that the command words name.
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

#include "base/errcode_utl.h"
#include "base/getopt2_utl.h"
#include "tool/zavtool_lib.h"

static const char ZQ_MOD[] = "zavtool_main";

// Handlers without options ignore their words.
#define ZAVTOOL_PLAIN_CMD(fn, request) \
    static int fn(int argc, char **argv, void *ctx) { return request(); }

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

static int _zavtool_cmd_unload_all_instance(int argc, char **argv, void *ctx)
{
    ZAVTOOL_UnloadAllInstance();
    return 0;
}

// The option frame of every handler with options: parse, or show why not
// and the help.
static bool _zavtool_parse_opts(int argc, char **argv, getopt2_opt *opts)
{
    if (GETOPT2_Parse(argc, argv, opts) == 0)
        return true;
    ErrCode_PrintErrInfo();
    GETOPT2_PrintHelp(opts);
    return false;
}

// One mandatory positional parameter of type String.
static int _zavtool_one_name_cmd(int argc, char **argv, const char *param, const char *help,
                                 int (*request)(const char *), const char *fail_fmt)
{
    const char *name = nullptr;
    getopt2_opt opts[2];
    memset(opts, 0, sizeof opts);
    opts[0].kind = 'P';
    opts[0].name = param;
    opts[0].type = 's';
    opts[0].value = &name;
    opts[0].help = help;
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
    return _zavtool_one_name_cmd(argc, argv, "Instance", "instance name", ZAVTOOL_ShowModInfo,
                                 "can't get instance %s modinfo \n");
}

static int _zavtool_cmd_unload_instance(int argc, char **argv, void *ctx)
{
    return _zavtool_one_name_cmd(argc, argv, "Instance", "instance name", ZAVTOOL_UnloadInstance,
                                 "can't unload instance %s \n");
}

static int _zavtool_cmd_unload_knamemap(int argc, char **argv, void *ctx)
{
    return _zavtool_one_name_cmd(argc, argv, "Name", "namemap name", ZAVTOOL_UnloadKNameMap,
                                 "can't unload instance %s \n");
}

static int _zavtool_cmd_load_bare(int argc, char **argv, void *ctx)
{
    const char *file = nullptr;
    getopt2_opt opts[2];
    memset(opts, 0, sizeof opts);
    opts[0] = {'P', 0, "File", 's', &file, "file name", 0};
    if (!_zavtool_parse_opts(argc, argv, opts))
        return -1;
    return ZAVTOOL_LoadBare(file);
}

static int _zavtool_cmd_load_qel_file(int argc, char **argv, void *ctx)
{
    const char *file = nullptr, *instance = nullptr;
    getopt2_opt opts[4];
    memset(opts, 0, sizeof opts);
    opts[0] = {'P', 0, "File", 's', &file, "file name", 0};
    opts[1] = {'o', 'i', "instance", 's', &instance, "instance name", 0};
    opts[2] = {'o', 'r', "replace", 0, nullptr, "replace instance if exist", 0};
    if (!_zavtool_parse_opts(argc, argv, opts))
        return -1;
    uint32_t flags = GETOPT2_IsOptSetted(opts, 'r', nullptr) ? ZAV_LOAD_F_ALWAYS | ZAV_LOAD_F_REPLACE
                                                            : ZAV_LOAD_F_ALWAYS;
    if (instance && strlen(instance) > ZAV_NAME_LEN - 1) {
        ErrCode_Set(ZQ_ERR_TOO_LONG, nullptr, ZQ_MOD, __func__, __LINE__);
        return ZQ_ERR_TOO_LONG;
    }
    return ZAVTOOL_LoadQelFile(file, instance, flags);
}

static int _zavtool_cmd_run(int argc, char **argv, void *ctx)
{
    if (argc < 2) {
        puts(" Usage: run instance [ARGS] ");
        return -1;
    }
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

int main(int argc, char **argv)
{
    rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_MEMLOCK, &rl);

    int v = ZAVTOOL_GetVersion();
    if (v < 0)
        fprintf(stderr, "Error: Get version errror \n");
    if (v != ZAVTOOL_VERSION) {
        fprintf(stderr, "Error: zavtool version %d not match ko version %d \n", ZAVTOOL_VERSION, v);
        return -1;
    }
    return GETOPT2_RunCmd(zavtool_cmds, argc, argv, nullptr);
}
