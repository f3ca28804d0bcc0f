// The agent table: late-bound entry points of the execution engines, filled
// at start-up, and the forwarders through which this library calls them.
#pragma once

#include <cstdint>

// One program function of a code image.
struct func_rec {
    const char *sec_name;   // name of the section holding the function
    const char *func_name;  // the function's symbol name
    int32_t sec_offset;     // start of that section in the code image
    int32_t func_offset;    // in: start in the BPF image; out: native start
    uint32_t size;          // in: BPF bytes (multiple of 8); out: native bytes
    uint32_t sec_index;     // ELF index of the section
};

// A native-compile request; rewritten by the compiler on success.
struct jit_req {
    void *code;          // in: BPF image; out: native image
    uint32_t code_len;   // in: BPF bytes; out: native bytes
    int32_t func_count;
    func_rec *funcs;
};

typedef uint64_t (*jit_helper_addr_fn)(uint32_t helper_id, uintptr_t user);

// Options of a native-compile request.
struct jit_params {
    uint8_t arch;   // 0 own processor, 1 AArch64, 2 x86-64, 3 32-bit ARM
    uint8_t flags;  // JIT_F_* below
    uint32_t unwind_helper_id;
    jit_helper_addr_fn get_helper_addr;
    uintptr_t user;
};

#define JIT_F_HELPER_MODE 0x0F  // 0: addresses built in; 1: context tables
#define JIT_F_CTX_DATA 0x10     // maps and global data through the context
#define JIT_F_EXEC_MEM 0x20     // native image in a read+execute mapping
#define JIT_F_CTX_ARG 0x40      // context pointer passed as an entry argument
#define JIT_F_ENTRY_HOOK 0x80   // each function entry calls the register-dump helper (32-bit ARM only)

struct bpf_vm;
struct vm_run_ctx;
struct vm_run_args;
struct umap_def;
struct umap_header;

typedef int (*agent_vm_run_fn)(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args);
typedef int (*agent_jit_fn)(jit_req *req, const jit_params *params);
typedef umap_header *(*agent_map_create_fn)(const umap_def *def, const char *name);
typedef void (*agent_map_close_fn)(umap_header *map);

enum {
    AGENT_VM_RUN = 0,
    AGENT_JIT = 1,
    AGENT_MAP_CREATE = 2,
    AGENT_MAP_CLOSE = 3,
    AGENT_MAX = 4,
};

void VIMBO_AgentSetFunc(uint32_t index, void *fn);
int VIMBO_AgentVmRun(bpf_vm *vm, vm_run_ctx *ctx, vm_run_args *args);
int VIMBO_AgentJit(jit_req *req, jit_params *params);
umap_header *VIMBO_AgentMapCreate(const umap_def *def, const char *name);
void VIMBO_AgentMapClose(umap_header *map);
