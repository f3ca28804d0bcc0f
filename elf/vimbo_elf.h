// BPF-aware walks over an object file: the maps section, walks over maps
// and functions of a file on disk, and the removal of unused functions from
// ".text".
#pragma once

#include <cstdint>

#include "elf/elf_lib.h"
#include "elf/elf_utl.h"

// The maps section: "maps", else ".maps", else ".qel.maps".
struct map_sec_info {
    uint32_t sec_index;
    uint32_t def_size;   // sh_size / map_count
    int32_t map_count;   // symbols of the section, section symbols excluded
    uint8_t *defs;       // the first definition; NULL when the data is not in the image
};

// Map walk callback: (map index, definition, definition size, the map's
// name or NULL, user value); a negative result ends the walk.
typedef int32_t (*map_walk_fn)(uint32_t index, const void *def, uint32_t def_size, const char *name, void *user);

Elf64_Shdr *VIMBO_ELF_GetMapsSec(const elf_mem *elf);
// The number of maps, 0 without a maps section or symbols in it; fills info
// (when given) when there are maps.
int VIMBO_ELF_GetMapInfo(const elf_mem *elf, map_sec_info *info);
// 0 without maps (or without their data), else the last callback result.
int _vimbo_elf_walk_maps(const elf_mem *elf, map_walk_fn fn, void *user);
int VIMBO_ELF_WalkMapByFile(const char *path, map_walk_fn fn, void *user);
int VIMBO_ELF_WalkProgByFile(const char *path, elf_func_walk_fn fn, void *user);
// info filled for the first code section whose first function is named name.
elf_sec_info *VIMBO_ELF_GetProgSecByFuncName(const elf_mem *elf, const char *name, elf_sec_info *info);
// Index of the first call (src 1) of the section that lands on the byte
// offset, else -1.
int _vimbo_elf_find_caller(const elf_mem *elf, uint32_t sec_index, uint64_t offset);
// Turns the unused functions of ".text" into exit instructions, pass after
// pass until a pass finds none; the number removed.
int VIMBO_ELF_DelUnusedFuncs(const elf_mem *elf);
