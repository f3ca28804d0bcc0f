/*
 * Routes VM runs, JIT requests and map creation and closing to functions registered by slot index
 * in one table. Each wrapper casts its slot and calls it, and an empty slot gives each wrapper a
 * different fallback.
 */
#include "elf/vimbo_agent.h"

#include <cstdio>

#include "base/errcode_utl.h"

static const char ZQ_MOD[] = "vimbo_agent";

// Written once by the engines' start-up constructor, read afterwards.
static void *agent_table[AGENT_MAX];

void VIMBO_AgentSetFunc(uint32_t index, void *fn)
{
    // Indexes at or past AGENT_MAX are ignored.
    if (index < AGENT_MAX)
        agent_table[index] = fn;
}

int VIMBO_AgentVmRun(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args)
{
    auto fn = (agent_vm_run_fn)agent_table[AGENT_VM_RUN];
    if (!fn)
        return ZQ_ERR(ZQ_ERR_NOT_SUPPORT, "Not support bpf vm");
    return fn(vm, ctx, args);
}

int VIMBO_AgentJit(jit_req *req, jit_params *params)
{
    auto fn = (agent_jit_fn)agent_table[AGENT_JIT];
    if (!fn) {
        // Only a notice is printed; the negative code tells the caller no JIT ran.
        puts("\e[93mJit not support, to use raw code\e[0m\r");
        return ZQ_ERR_NOT_INIT;
    }
    return fn(req, params);
}

umap_header *VIMBO_AgentMapCreate(const umap_def *def, const char *name)
{
    auto fn = (agent_map_create_fn)agent_table[AGENT_MAP_CREATE];
    if (!fn) {
        printf("Map not init yet!");
        return nullptr;
    }
    return fn(def, name);
}

void VIMBO_AgentMapClose(umap_header *map)
{
    auto fn = (agent_map_close_fn)agent_table[AGENT_MAP_CLOSE];
    if (fn)
        fn(map);
}
