// The qel container: an ELF-64 relocatable file with debug and type
// information removed, unused functions and unreferenced global data
// dropped, the programs aggregated, a data-initialisation program
// (".qel.data.init") and the list of helper ids the code calls
// (".qel.depends") added, the code relocated and, when asked, compiled to
// native code for one processor. This module converts BPF objects into
// containers and reads finished containers.
#pragma once

#include <cstdint>

#include "base/file_func.h"
#include "base/vbuf.h"
#include "elf/vimbo_elf.h"

#define VIMBO_QEL_DEPENDS_SEC ".qel.depends"
#define VIMBO_QEL_MAX_DEPENDS 1024

// Conversion options.
struct qel_opts {
    uint32_t jit_arch;  // 0 keep BPF code; 1 AArch64, 2 x86-64, 3 32-bit ARM
    uint32_t flags;     // QEL_F_* below
    uint32_t reserved;  // 0
};

#define QEL_F_HELPER_MODE 0x00Fu  // handed on as the compiler's helper mode
#define QEL_F_INPUT_ORDER 0x040u  // code sections in input order
#define QEL_F_CTX_DATA 0x080u     // handed on as JIT_F_CTX_DATA
#define QEL_F_CTX_ARG 0x100u      // handed on as JIT_F_CTX_ARG

// The helper ids of ".qel.depends" being collected.
struct helper_depends_list {
    uint32_t count;
    uint32_t ids[VIMBO_QEL_MAX_DEPENDS];  // big-endian
};

// The pipeline. Takes over in: on success in is {NULL, 0} and out (empty
// on entry) holds the container at the start of its block, capacity =
// length; on failure out is empty and in holds the image of the last
// completed step (or the input), which the caller frees. One check of the
// image comes before any step: an object every step can read right, or a
// container as the pipeline writes it; anything else is refused with its
// cause.
int _vimbo_qel_convert(elf_mem *in, vbuf *out, const qel_opts *opts);

// Converts a copy of in; in is not touched.
int VIMBO_QEL_ConvertBuf(const elf_mem *in, vbuf *out, const qel_opts *opts);
// Read (and descramble) a file and convert it.
int VIMBO_QEL_ConvertFile2Vbuf(const char *path, vbuf *out, const qel_opts *opts);
// The same into an elf_mem owned by the caller (MEM_Free or
// VIMBO_QEL_FreeMem); out is written only on success.
int VIMBO_QEL_ConvertFile2Mem(const char *path, elf_mem *out, const qel_opts *opts);
// Without native code, code sections not named ".text" first.
int VIMBO_QEL_ConvertFile(const char *path, elf_mem *out);
// Converts src and writes the container scrambled to dst.
int VIMBO_QEL_ConvertFile2File(const char *src, const char *dst, const qel_opts *opts);
// A container file as it is (descrambled), any other file converted.
int VIMBO_QEL_LoadFile(const char *path, elf_mem *out);
bool VIMBO_QEL_IsQelFile(const char *path);
void VIMBO_QEL_FreeMem(elf_mem *m);

// Overwrites the words of map definition index chosen by mask bits 0-4
// (type, key size, value size, maximum entries, flags) with def[k], in
// place; only words that lie inside the definition are written. 0, -20 for
// an index that is not below the map count, -2 without definitions.
int _vimbo_qel_modify_map(elf_mem *m, uint32_t index, const uint32_t def[5], const uint8_t *mask);

// dst := src with every "[ARCH]" replaced by the build's architecture name;
// 0, or -10 with dst empty when memory runs out.
int VIMBO_QEL_ExpandArchName(const char *src, char *dst, uint32_t dst_size);

// Readers of a container (VIMBO_QEL_IsQelMem descrambles in place).
bool VIMBO_QEL_IsQelMem(elf_mem *m);
Elf64_Shdr *VIMBO_QEL_GetDependsSec(const elf_mem *m);
uint32_t VIMBO_QEL_GetDependsCount(const elf_mem *m);
uint8_t *VIMBO_QEL_GetDependsData(const elf_mem *m);
uint64_t VIMBO_QEL_GetProgsSize(const elf_mem *m);
uint8_t *VIMBO_QEL_GetFirstProgData(const elf_mem *m);
// 1, 2 or 3 for a container compiled for AArch64, x86-64 or 32-bit ARM,
// else 0 (also for an image too short to hold e_machine).
int VIMBO_QEL_GetJitArch(const elf_mem *m);
int VIMBO_QEL_GetMapInfo(const elf_mem *m, map_sec_info *info);
int VIMBO_QEL_GetMapIndexByName(const elf_mem *m, const char *name);
