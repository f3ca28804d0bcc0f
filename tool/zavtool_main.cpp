// zavtool: checks the zav kernel module's protocol version, then runs the one
// command that the command words name.
#include <cstdio>
#include <sys/resource.h>

#include "base/getopt2_utl.h"
#include "tool/zavtool_lib.h"

// Commands whose handlers are not part of this build yet say so.
static int _zavtool_not_built(const char *cmd)
{
    printf("Command \"%s\" is not built yet\r\n", cmd);
    return -1;
}

#define ZAVTOOL_NOT_BUILT(fn, words) \
    static int fn(int argc, char **argv, void *ctx) { return _zavtool_not_built(words); }

ZAVTOOL_NOT_BUILT(_zavtool_cmd_init, "init")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_load_bare, "load bare")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_load_qel_file, "load qel")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_unload_instance, "unload instance")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_unload_all_instance, "unload all-instance")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_unload_knamemap, "unload knamemap")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_show_instance, "show instance")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_run, "run")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_show_idfunc, "show idfunc")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_show_namefunc, "show namefunc")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_show_evob, "show evob")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_show_knamemap, "show knamemap")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_show_modinfo, "show modinfo")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_decuse_impl, "decuse impl")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_incuse_impl, "incuse impl")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_decuse_base, "decuse base")
ZAVTOOL_NOT_BUILT(_zavtool_cmd_incuse_base, "incuse base")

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
