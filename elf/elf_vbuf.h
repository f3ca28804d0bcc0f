// ELF writer: builds a new relocatable ELF-64 file in a growable buffer from
// an input image, section by section, renumbering section indexes through a
// map as it goes.
//
// Output layout: the 64-byte ELF header, each written section's data back
// to back in the order written (no alignment padding), then the section
// header table of `count` entries, entry 0 all zero.
//
// One write (ELFBUF_WriteImage): ELFBUF_WriteEhdr; a zeroed elf_sectab with
// count 1 and a zeroed index map; the sections (ELFBUF_WriteStrtab, ELFLIB_WriteSecs with
// filters); ELFBUF_WriteRelSecs; ELFBUF_WriteSymtab (and ELFBUF_AppendSym);
// ELFBUF_WriteShdrs. The symbol table is the last section written, since
// every relocation section's sh_link is set to count - 1; relocation
// sections come after their targets so that their sh_info is renumbered.
#pragma once

#include <cstdint>

#include "base/vbuf.h"
#include "elf/elf_lib.h"

// The output section table of one write (heap, zeroed by the caller).
struct elf_sectab {
    uint32_t count;  // entries in use = index of the next section written
    Elf64_Shdr shdr[ELFLIB_MAX_SECS];
};

// What the operations that add sections and record their indexes need.
struct elf_write_ctx {
    elf_sectab *tab;
    elf_idx_map *map;  // ELFLIB_MAX_SECS entries
};

// Non-zero for the sections to write.
typedef int (*elf_sec_filter_fn)(const elf_mem *elf, const Elf64_Shdr *sec, void *user);

// Adds an output section whose data begin at out's current end: the next
// entry of tab becomes a copy of from (a zeroed header when from is NULL)
// with sh_offset set there, and is counted; the caller appends the data.
// NULL when the table is full, with -38 "sec num exceed" reported as mod's
// function func at line.
Elf64_Shdr *ELFBUF_AddSec(vbuf *out, elf_sectab *tab, const Elf64_Shdr *from, const char *mod, const char *func,
                          int line);
// ELFBUF_AddSec reporting as the calling function.
#define ELFBUF_ADD_SEC(out, tab, from) ELFBUF_AddSec((out), (tab), (from), ZQ_MOD, __func__, __LINE__)

// The sections of one write, in the order the output needs, with the
// frame's table and index map.
typedef int (*elf_write_body_fn)(elf_mem *elf, vbuf *out, elf_write_ctx *ctx, void *user);
// One whole write of elf into out: the ELF header (an invalid one fails at
// once), a table holding the null header and an empty index map, body, the
// header table. A table that cannot be taken is -10, reported as mod's
// function func. The result is the OR of the parts'.
int ELFBUF_WriteImage(elf_mem *elf, vbuf *out, elf_write_body_fn body, void *user, const char *mod,
                      const char *func);

int ELFBUF_WriteEhdr(const elf_mem *elf, vbuf *out);
int ELFLIB_WriteSecs(const elf_mem *elf, vbuf *out, elf_write_ctx *ctx, elf_sec_filter_fn filter,
                     void *user);
int ELFBUF_WriteStrtab(const elf_mem *elf, const char *name, vbuf *out, elf_write_ctx *ctx);
int ELFBUF_WriteRelSecs(const elf_mem *elf, elf_idx_map *map, vbuf *out, elf_sectab *tab);
int ELFBUF_WriteSymtab(const elf_mem *elf, elf_idx_map *map, vbuf *out, elf_sectab *tab);
// Appends one 24-byte symbol to the symbol table written last; -1 when the
// last section written is not a symbol table whose data end the output.
int ELFBUF_AppendSym(const elf_mem *elf, const Elf64_Sym *sym, vbuf *out, elf_sectab *tab);
int ELFBUF_WriteShdrs(vbuf *out, elf_sectab *tab);

// Two inputs into one output; map has 2 x ELFLIB_MAX_SECS entries, the
// second half for elf2.
int ELFBUF_MergeRelSecs(const elf_mem *elf1, const elf_mem *elf2, elf_idx_map *map, vbuf *out,
                        elf_sectab *tab);
int ELFBUF_MergeSymtab(const elf_mem *elf1, const elf_mem *elf2, elf_idx_map *map, vbuf *out,
                       elf_sectab *tab);
