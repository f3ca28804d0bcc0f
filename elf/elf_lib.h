// ELF reader: a 64-bit little-endian relocatable object held in an elf_mem.
//
// What it guarantees, whatever the bytes: every pointer it hands out lies
// inside the image with the whole record it points at (a 64-byte section
// header, a 24-byte symbol, a 16-byte relocation entry, a section's sh_size
// bytes of data); every name it hands out ends with a zero byte inside its
// string table; every offset sum is computed without overflow. A check that
// fails yields NULL, -1 or 0; only ELFLIB_CheckHeader reports.
//
// It keeps no state, never allocates and never copies. Records inside the
// image may sit at any byte offset: read and write their fields with
// ELF_Load / ELF_Store (or ELF_GET / ELF_SET), never through the pointer.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>

#include "base/file_func.h"
#include "elf/vimbo_agent.h"

static_assert(sizeof(Elf64_Ehdr) == 64 && sizeof(Elf64_Shdr) == 64, "ELF-64 header sizes");
static_assert(sizeof(Elf64_Sym) == 24 && sizeof(Elf64_Rel) == 16, "ELF-64 symbol and relocation sizes");

#define ELFLIB_MAX_SECS 128  // sections an image may have, the null one included
#define ELFLIB_REL_SIZE 16   // relocation entries carry no addend

// Copies of records at any alignment. The pointer goes through an integer so
// that no compiler takes the record type's alignment for granted.
template <typename T>
static inline T ELF_Load(const T *p)
{
    T v;
    memcpy(&v, (const void *)(uintptr_t)p, sizeof v);
    return v;
}
template <typename T>
static inline void ELF_Store(T *p, const T &v)
{
    memcpy((void *)(uintptr_t)p, &v, sizeof v);
}
#define ELF_GET(p, field) (ELF_Load(p).field)
#define ELF_SET(p, field, value)   \
    do {                           \
        auto elf_set_ = ELF_Load(p); \
        elf_set_.field = (value);  \
        ELF_Store((p), elf_set_);  \
    } while (0)

// One entry of the section-index map of a write, indexed by input index.
struct elf_idx_map {
    uint16_t new_index;  // output index; 0 = not written
    uint64_t delta;      // added to symbol values and relocation offsets
};

// Header and section table.
int ELFLIB_CheckHeader(const elf_mem *elf);
Elf64_Ehdr *ELFLIB_GetEhdr(const elf_mem *elf);
uint32_t ELFLIB_GetSecNum(const elf_mem *elf);
// The number of section headers that are handed out (indices 0 to n - 1):
// e_shnum, but never more than ELFLIB_MAX_SECS nor more than the image
// holds. Walks by index run to it.
uint32_t ELFLIB_GetSecWalkNum(const elf_mem *elf);
Elf64_Shdr *ELFLIB_GetSecByID(const elf_mem *elf, uint32_t index);
uint32_t ELFLIB_GetSecID(const elf_mem *elf, const Elf64_Shdr *sec);
uint8_t *ELFLIB_GetSecData(const elf_mem *elf, const Elf64_Shdr *sec);
Elf64_Shdr *ELFLIB_GetNextSec(const elf_mem *elf, const Elf64_Shdr *prev);
Elf64_Shdr *ELFLIB_GetNextSecByType(const elf_mem *elf, uint32_t type, const Elf64_Shdr *prev);
int ELFLIB_GetSecNumByType(const elf_mem *elf, uint32_t type);
Elf64_Shdr *ELFLIB_GetSecByType(const elf_mem *elf, uint32_t type, int n);
Elf64_Shdr *ELFLIB_GetSecByName(const elf_mem *elf, const char *name);
int ELFLIB_GetSecIDByName(const elf_mem *elf, const char *name);
Elf64_Shdr *ELFLIB_GetStrtabSec(const elf_mem *elf);
Elf64_Shdr *ELFLIB_GetSymtabSec(const elf_mem *elf);
Elf64_Shdr *ELFLIB_GetRelSecByTarget(const elf_mem *elf, uint32_t index);
Elf64_Shdr *ELFLIB_GetRelTarget(const elf_mem *elf, const Elf64_Shdr *rel);

// Names (NULL when absent or not ended inside the string table).
const char *ELFLIB_GetStr(const elf_mem *elf, uint64_t offset);
const char *ELFLIB_GetSecName(const elf_mem *elf, const Elf64_Shdr *sec);
const char *ELFLIB_GetSymName(const elf_mem *elf, const Elf64_Sym *sym);

// Symbols of the first SHT_SYMTAB section, sh_size / 24 of them.
uint32_t ELFLIB_GetSymNum(const Elf64_Shdr *symtab);
int ELFLIB_GetSymID(const elf_mem *elf, const Elf64_Sym *sym);
Elf64_Sym *ELFLIB_GetSymByID(const elf_mem *elf, uint32_t index);
// The symbol table's entries and their number (0 and NULL when its data is
// not inside the image): for walks that look up many symbols while the
// image stays as it is, without a search of the section table per lookup.
Elf64_Sym *ELFLIB_GetSymTab(const elf_mem *elf, uint32_t *count);
Elf64_Shdr *ELFLIB_GetSymSec(const elf_mem *elf, const Elf64_Sym *sym);
// The symbol's bytes: NULL unless st_value and st_value + st_size lie inside
// its section's data (st_value itself strictly inside).
uint8_t *ELFLIB_GetSymData(const elf_mem *elf, const Elf64_Sym *sym);
Elf64_Sym *ELFLIB_GetSymByName(const elf_mem *elf, const char *name);
Elf64_Sym *ELFLIB_GetDefinedSymByName(const elf_mem *elf, const char *name);
int ELFLIB_GetSymNumInSec(const elf_mem *elf, uint32_t index, uint32_t type);
Elf64_Sym *ELFLIB_GetSymInSec(const elf_mem *elf, uint32_t index, uint32_t type, int n);
const char *ELFLIB_GetSymNameInSec(const elf_mem *elf, uint32_t index, uint32_t type, int n);
Elf64_Sym *ELFLIB_GetSymByValue(const elf_mem *elf, uint32_t index, uint64_t value);
const char *ELFLIB_GetSymNameByValue(const elf_mem *elf, uint32_t index, uint64_t value);

// Relocations. A relocation section is usable when its data is, and its
// sh_entsize is 0 or 16; it holds sh_size / 16 entries.
Elf64_Rel *ELFLIB_GetRelEntries(const elf_mem *elf, const Elf64_Shdr *rel, uint32_t *count);
Elf64_Sym *ELFLIB_GetRelSym(const elf_mem *elf, const Elf64_Rel *entry);
Elf64_Shdr *ELFLIB_GetRelSymSec(const elf_mem *elf, const Elf64_Rel *entry);
Elf64_Rel *ELFLIB_FindRelByOffset(const elf_mem *elf, uint32_t index, uint64_t offset);
Elf64_Rel *ELFLIB_FindRelInRange(const elf_mem *elf, uint32_t index, uint64_t lo, uint64_t hi);
Elf64_Rel *ELFLIB_FindRelBySym(const elf_mem *elf, uint32_t index, uint64_t value);
Elf64_Rel *ELFLIB_FindSymRef(const elf_mem *elf, uint32_t sym_index);
// Relocation sections of debug and type information (".rel.debug*",
// ".rel.BTF*") and nameless ones, which the reference searches skip.
bool ELFLIB_IsDebugRelSec(const elf_mem *elf, const Elf64_Shdr *rel);

// Classification and layout.
bool ELFLIB_IsProgSec(const Elf64_Shdr *sec);
bool ELFLIB_IsTextSec(const elf_mem *elf, const Elf64_Shdr *sec);
bool ELFLIB_IsTextSecByID(const elf_mem *elf, uint32_t index);
bool ELFLIB_IsTextLikeSec(const elf_mem *elf, const Elf64_Shdr *sec);
bool ELFLIB_IsTextLikeSecByID(const elf_mem *elf, uint32_t index);
bool ELFLIB_IsBssSec(const elf_mem *elf, const Elf64_Shdr *sec);
bool ELFLIB_IsDataSec(const elf_mem *elf, const Elf64_Shdr *sec);
bool ELFLIB_IsRodataSec(const elf_mem *elf, const Elf64_Shdr *sec);
bool ELFLIB_IsGlobalDataSec(const elf_mem *elf, const Elf64_Shdr *sec);
int ELFLIB_GetRodataNum(const elf_mem *elf);
int ELFLIB_GetRodataIndex(const elf_mem *elf, const Elf64_Shdr *sec);
Elf64_Shdr *ELFLIB_GetNextRodata(const elf_mem *elf, const Elf64_Shdr *prev);
uint64_t ELFLIB_GetBssSize(const elf_mem *elf);
// Image offsets and size of the program image (all code sections back to
// back), in 64 bits so that no crafted size wraps.
uint64_t ELFLIB_GetProgSecOffset(const elf_mem *elf, const Elf64_Shdr *sec);
uint64_t ELFLIB_GetProgsSize(const elf_mem *elf);
int ELFLIB_GetFuncNum(const elf_mem *elf);
// Up to cap records, sorted by func_offset, one for each piece of code (two
// names of the same code, an alias, give one record); -1 when a function
// leaves its section, two functions overlap otherwise or an offset leaves
// the 32-bit range.
int ELFLIB_GetFuncRecs(const elf_mem *elf, func_rec *recs, int32_t cap);

// In-place edits of the ELF writer. An index map has ELFLIB_MAX_SECS entries,
// or twice that for the merges of two inputs; larger old indexes are ignored.
void ELFLIB_SetIdxMap(elf_idx_map *map, uint32_t old_index, uint16_t new_index, uint64_t delta);
void ELFLIB_SetRelLink(const elf_mem *elf, uint32_t value);
void ELFLIB_SetShstrndx(Elf64_Ehdr *ehdr, uint16_t value);
