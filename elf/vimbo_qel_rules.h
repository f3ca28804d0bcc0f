// The rules of a qel container: what the conversion writes, and so all a
// file marked as a container (it has a ".qel.depends" section) may be. The
// container check of the conversion and of the file reader, and the layout
// check of the ELF fuzzer, both take them from here.
//
// The rules read the bytes themselves, as the ELF-64 standard lays them
// out, and use none of the reader's accessors: they do not rest on the
// code they guard.
#pragma once

#include "base/file_func.h"

// 0 when the image is a container as the conversion writes it, plain or
// compiled; otherwise -1 with the first broken rule recorded (the
// container, its section or record, and why). For a compiled container the
// code is native: what is said of instructions below holds for plain ones.
//  - An ELF-64 little-endian relocatable file of a BPF or target machine:
//    5 to 128 section headers of 64 bytes, header 0 the null one, the
//    header table ending the file.
//  - The string table is section 1, every name inside it; the section data
//    lie back to back in header order from the end of the ELF header
//    (NOBITS holding none) up to the header table.
//  - Sections in the order the steps write them: the string table, the
//    sections that are not code (the helper list among them when compiled),
//    the code, the data-initialisation program, (plain) the helper list,
//    the relocations left, the symbol table; one helper list, one
//    data-initialisation program.
//  - One .data and one .bss at most: each global-data id names one section.
//  - The helper list ".qel.depends": PROGBITS without flags, big-endian ids
//    each listed once, at most 1024; plain, exactly the helpers the code
//    calls in the order of their first call.
//  - The data-initialisation program ".qel.data.init": the executable
//    section; plain, whole records ending in the exit, each record's
//    pointer inside its section, its target at most one past the end of
//    its section or, for a function, on the first instruction of a
//    function of ".text".
//  - Plain code: whole instructions; a call of a function lands on an
//    instruction of the code, never inside a function (after its first
//    instruction) or inside a 64-bit load.
//  - Plain code: every 64-bit load has its second slot and names what the
//    relocation writes: a map below the count of the maps section's maps,
//    global data of a section the container has at most one past its end,
//    a function by the first instruction of a function of the image.
//  - The symbol table last, of whole entries, each naming a section the
//    container has (or none), the data-initialisation program's symbol
//    last.
//  - The relocations left: none of code or global data, whole entries of
//    16 bytes, each inside its section and naming a symbol of the table.
int VIMBO_QEL_CheckRules(const elf_mem *m);
