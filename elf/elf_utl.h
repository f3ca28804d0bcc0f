// ELF file utilities on top of the reader: opening and closing an object
// file, section views, the copy of the program image, a walk over the
// program's functions and the symbol fix-up of the ELF writer.
#pragma once

#include <cstdint>

#include "elf/elf_lib.h"
#include "elf/vimbo_insn.h"

// A borrowed view of one section; valid as long as the image is.
struct elf_sec_info {
    uint32_t index;
    const char *name;  // NULL when the section has no valid name
    Elf64_Shdr *shdr;
    uint8_t *data;     // NULL when the data does not lie inside the image
};

// The global-data sections of an image. The caller points rodata at room for
// rodata_cap views before the call.
struct elf_global_data_secs {
    uint32_t word;  // bits 0-7 sections found, 8-15 read-only ones, 16 .bss found, 17 .data found
    elf_sec_info bss;
    elf_sec_info data;
    elf_sec_info *rodata;
    uint32_t rodata_cap;
};
#define ELF_GDS_COUNT(w) ((w) & 0xff)
#define ELF_GDS_RODATA(w) (((w) >> 8) & 0xff)
#define ELF_GDS_HAS_BSS 0x10000u
#define ELF_GDS_HAS_DATA 0x20000u

// Function walk callback: (first instruction, record of the function, user
// value); the record lives only during the call.
typedef int32_t (*elf_func_walk_fn)(const bpf_insn *insns, func_rec *rec, void *user);

int ELF_Open(const char *path, elf_mem *elf);
void ELF_Close(elf_mem *elf);

Elf64_Shdr *ELF_GetNextSecInfo(const elf_mem *elf, const Elf64_Shdr *prev, elf_sec_info *info);
Elf64_Shdr *ELF_GetNextSecInfoByType(const elf_mem *elf, uint32_t type, const Elf64_Shdr *prev, elf_sec_info *info);
int ELF_GetSecInfoByID(const elf_mem *elf, uint32_t index, elf_sec_info *info);
int ELF_GetSecInfoByName(const elf_mem *elf, const char *name, elf_sec_info *info);
int ELF_GetSecIDByName(const elf_mem *elf, const char *name);
Elf64_Sym *ELF_GetSymByID(const elf_mem *elf, int32_t index);
const char *ELF_GetSymName(const elf_mem *elf, const Elf64_Sym *sym);

bool ELF_IsProgSecInfo(const elf_sec_info *info);
bool ELF_IsBssSecInfo(const elf_sec_info *info);
bool ELF_IsDataSecInfo(const elf_sec_info *info);
bool ELF_IsRodataSecInfo(const elf_sec_info *info);
// The number of global-data sections; -8 when there are more read-only ones
// than rodata_cap (the first rodata_cap are filled).
int ELF_GetGlobalDataSecs(const elf_mem *elf, elf_global_data_secs *secs);

// Copies the program image: its size, -8 when it does not fit, -1 when a
// code section's data is not inside the image.
int ELF_CopyProgs(const elf_mem *elf, void *buf, uint32_t cap);
// The program image in a new buffer (MEM_Free), or NULL unless all of it
// was copied.
void *ELF_DupProgs(const elf_mem *elf);
// Calls fn for every function of every code section that has data, in
// section and symbol-table order; functions outside their section are
// skipped. A negative result ends that section's functions only. Returns
// the last result, 0 when fn never ran.
int ELF_WalkProgs(const elf_mem *elf, elf_func_walk_fn fn, void *user);
// Records whose first field, a string, equals s.
int ELF_CountStr(const func_rec *recs, int32_t count, const char *s);

// Renumbers the symbols' sections and moves names and values through map
// (ELFLIB_MAX_SECS entries).
void ELFLIB_FixSymbols(const elf_mem *elf, const elf_idx_map *map);
